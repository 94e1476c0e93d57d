// Delivery of a transfer's completion to its caller, in the idle mode the
// record has chosen, and the factory lists that drive idle mode 1.
#pragma once

#include "transfer/transfer_record.h"

namespace quillo {

// Records an event; in idle mode 3 delivers it at once on this thread,
// otherwise moves the record to the head of its factory's list.
void PostEvent(TransferRecord* record, std::uint32_t kind);
// Delivers a pending event: Completed on the status object, Close on the
// stream, then the releases, with no lock held. With nothing pending it costs
// one read.
void DispatchEvent(TransferRecord* record);
// Lets go of the caller's stream and status object still held by the record
// without a completion: Close on the stream with transferStatus, then both
// releases (the teardown, and a start after an earlier start that failed).
void LetGoOfCallerObjects(TransferRecord* record);
// Chooses idle mode 2 or 3 at a record's first start.
StatusCode PrepareIdleRoute(TransferRecord* record);
// Subscribes the record's notification client to the host's idle
// notification, or ends the subscription; the result is that of asking the
// host for its notification service.
StatusCode SetIdleSubscription(TransferRecord* record, bool subscribe);
// Ends the idle subscription in force, if any, once: whichever thread takes
// it from the record ends it.
void EndIdleSubscription(TransferRecord* record);
// Releases the record's own IZebInetIdle and then its notification client.
void LetGoOfIdleObjects(TransferRecord* record);

// List operations; the caller holds moduleLock. ListUnlink needs the record
// to be in that list.
void ListAppend(FactoryList* factory, TransferRecord* record);
void ListPushFront(FactoryList* factory, TransferRecord* record);
void ListUnlink(FactoryList* factory, TransferRecord* record);

// The factory's idle walk: dispatches the listed records with pending
// events, which stand at the front of the list. Each claim, under moduleLock,
// moves its record to the tail and pins it; the delivery runs with no lock
// held, so a caller may start, abort or release anything from inside it. The
// walk takes the head again each time and holds no pointer across a call
// into a caller (which may end a record). The caller keeps the list itself
// alive (the factory's Idle holds a reference on its factory).
void DispatchListedEvents(FactoryList* factory);
// Waits until no walk holds a pin on a record that has left its list: the
// teardown's last step before the record may go.
void AwaitDeliveryPins(TransferRecord* record);

}  // namespace quillo
