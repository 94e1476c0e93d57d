// The CZebQuillo class as the class table names it: its hooks, the size of
// its instance record and the creators of its interfaces are declared with
// the table; the record itself is in transfer_record.h.
#pragma once

#include "frame/class_table.h"
#include "transfer/transfer_record.h"
