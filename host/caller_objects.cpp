// The objects a caller hands to a transfer: streams and status objects,
// plain ones for real use and recording ones for tests.
#include <chrono>
#include <cstring>

#include "host/reference_host.h"

namespace quillo::host {

// The status as "0x" and eight zero-padded hex digits, so 1 gives 0x00000001. With the closing
// zero that is 11 characters, which the 16 hold.
std::string StatusText(StatusCode status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// ---------------------------------------------------------------- the log

void CallLog::Add(std::string text, const void* object) {
    {
        // The inner block releases the mutex before the notify, so a woken waiter does not at once
        // block on it again.
        std::lock_guard<std::mutex> hold(mutex_);
        // The object is kept as a bare address with no reference taken: a record may outlive it,
        // so compare the address and do not follow it.
        records_.push_back({std::move(text), ThreadId(), object});
    }
    changed_.notify_all();
}

// Returns a copy made under the lock, so a test can walk it while transfer threads go on adding.
std::vector<CallRecord> CallLog::records() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
}

std::vector<std::string> CallLog::texts(bool withReferenceCounting) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> texts;
    for (const CallRecord& record : records_)
        if (withReferenceCounting || (record.text != "AddRef" && record.text != "Release"))
            texts.push_back(record.text);
    return texts;
}

// The caller holds mutex_. Has and WaitFor share this form because a std::mutex must not be locked
// twice by one thread. A prefix such as "Write(" matches a write of any length.
bool CallLog::HasLocked(const std::string& prefix) const {
    for (const CallRecord& record : records_)
        if (record.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

bool CallLog::Has(const std::string& prefix) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return HasLocked(prefix);
}

bool CallLog::WaitFor(const std::string& prefix, int timeoutMs) const {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate runs before the first wait and covers the whole log, so a record added earlier
    // ends the call at once. False when the time-out passes without a match.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return HasLocked(prefix); });
}

// ---------------------------------------------------------------- streams

StatusCode ZEB_CALL StreamBase::QueryInterface(const ZebId*, void** out) {
    *out = nullptr;
    return ErrNoInterface;
}

void MemoryStream::Keep(const void* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    data_.append(static_cast<const char*>(data), length);
}

StatusCode ZEB_CALL MemoryStream::Write(const void* data, std::uint32_t length, std::uint32_t* taken) {
    Keep(data, length);
    *taken = length;
    return StatusOk;
}

std::string MemoryStream::data() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return data_;
}

// Mode "wb" empties an existing file. A failed open shows only later, when Write finds no file.
FileStream::FileStream(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}

FileStream::~FileStream() {
    if (file_) std::fclose(file_);
}

StatusCode ZEB_CALL FileStream::Write(const void* data, std::uint32_t length, std::uint32_t* taken) {
    // Write and Close take the same mutex, so the file cannot be closed in the middle of a write.
    std::lock_guard<std::mutex> hold(mutex_);
    *taken = 0;
    // Reached after a failed open and also after Close, with *taken already 0.
    if (!file_) return ErrBadArgument;
    std::size_t written = std::fwrite(data, 1, length, file_);
    *taken = static_cast<std::uint32_t>(written);
    bytes_ += written;
    return written == length ? StatusOk : ErrBadArgument;
}

StatusCode ZEB_CALL FileStream::Close(StatusCode) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The status is ignored: a failed transfer keeps what was written. Clearing file_ makes a
    // second Close harmless and keeps the destructor from closing the file again.
    if (file_) std::fclose(file_);
    file_ = nullptr;
    closed_ = true;
    return StatusOk;
}

StatusCode ZEB_CALL RecordingStream::QueryInterface(const ZebId* iid, void** out) {
    log.Add("QueryInterface");
    return StreamBase::QueryInterface(iid, out);
}

std::uint32_t ZEB_CALL RecordingStream::AddRef() {
    log.Add("AddRef");
    return StreamBase::AddRef();
}

std::uint32_t ZEB_CALL RecordingStream::Release() {
    // Logged first, since this object must not be touched once its reference is given up.
    log.Add("Release");
    return StreamBase::Release();
}

StatusCode ZEB_CALL RecordingStream::Prepare(std::int32_t a, std::int32_t b) {
    log.Add("Prepare(" + std::to_string(a) + "," + std::to_string(b) + ")");
    return prepareStatus;
}

StatusCode ZEB_CALL RecordingStream::Write(const void* data, std::uint32_t length, std::uint32_t* taken) {
    log.Add("Write(" + std::to_string(length) + ")");
    *taken = 0;
    // A set failure comes before the counter, so failed calls do not use up takeNothingTimes.
    if (writeFailure != StatusOk) return writeFailure;
    // With takeNothingTimes at 2, the first two calls succeed with nothing taken and the third
    // takes data.
    if (++writes_ <= takeNothingTimes) return StatusOk;
    // A maxTake of 0 sets no limit. With 100 and a block of 250, 100 bytes are kept and reported,
    // while the log still says Write(250).
    std::uint32_t take = (maxTake != 0 && length > maxTake) ? maxTake : length;
    Keep(data, take);
    *taken = take;
    return StatusOk;
}

StatusCode ZEB_CALL RecordingStream::EndOfData() {
    log.Add("EndOfData");
    return StatusOk;
}

StatusCode ZEB_CALL RecordingStream::Close(StatusCode status) {
    log.Add("Close(" + StatusText(status) + ")");
    return StatusOk;
}

// ---------------------------------------------------------- status objects

StatusCode ZEB_CALL RecordingNotify::QueryInterface(const ZebId*, void** out) {
    log.Add("QueryInterface");
    *out = nullptr;
    return ErrNoInterface;
}

std::uint32_t ZEB_CALL RecordingNotify::AddRef() {
    log.Add("AddRef");
    return Up();
}

std::uint32_t ZEB_CALL RecordingNotify::Release() {
    log.Add("Release");
    return Down();
}

StatusCode ZEB_CALL RecordingNotify::DataStarted(std::int32_t zero, IZebDataStream* stream) {
    // The stream goes into the record's object, not its text, so a text search need not know the
    // address.
    log.Add("DataStarted(" + std::to_string(zero) + ")", stream);
    return StatusOk;
}

StatusCode ZEB_CALL RecordingNotify::Completed(StatusCode transferStatus, IZebDataStream* stream) {
    log.Add("Completed(" + StatusText(transferStatus) + ")", stream);
    return StatusOk;
}

StatusCode ZEB_CALL RecordingNotify::Progress(StatusCode transferStatus, IZebDataStream* stream,
                                              std::int32_t zero, std::int32_t expectedLength,
                                              std::uint32_t bytesSoFar, std::uint32_t blockLength) {
    log.Add("Progress(" + StatusText(transferStatus) + "," + std::to_string(zero) + "," +
                std::to_string(expectedLength) + "," + std::to_string(bytesSoFar) + "," +
                std::to_string(blockLength) + ")",
            stream);
    // Every call counts. With progressFromCall_ at 3, calls 1 and 2 return StatusOk and each from
    // the third on returns progressResult_ as it stands at that moment.
    return ++progressCalls_ >= progressFromCall_ ? progressResult_.load() : StatusOk;
}

}  // namespace quillo::host
