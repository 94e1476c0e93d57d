// The function through which a protocol client hands over what it receives;
// it is shared with the FTP client and declared with the clients' base.
#pragma once

#include "frame/protocol_client.h"
