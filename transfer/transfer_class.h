// The CZebQuillo class as the class table names it: its hooks, the size of
// its instance record and the creators of its interfaces.
#pragma once

#include <cstdint>

#include "frame/class_table.h"
#include "quillo/quillo.h"
#include "transfer/transfer_record.h"
