#include "cli/transfers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "cli/output.h"
#include "host/reference_host.h"

namespace quillo::cli {

namespace {

// The main thread sleeps here between rounds; the callers' objects wake it
// when something it waits for has happened on a worker.
class Wakeup {
public:
    void Poke() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            poked_ = true;
        }
        changed_.notify_one();
    }
    void Wait(int milliseconds) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return poked_; });
        poked_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool poked_ = false;
};

// The status object of one transfer: keeps the counts for the progress
// line and the completion with the thread it arrived on.
class TransferNotify final : public IZebTransferNotify, public host::Counted {
public:
    // noteThread: the thread each completion arrives on is kept (for
    // --report-delivery; a look-up of the system's otherwise).
    TransferNotify(Wakeup& wakeup, std::function<void()> whenStarted, bool noteThread)
        : wakeup_(wakeup), whenStarted_(std::move(whenStarted)), noteThread_(noteThread) {}

    StatusCode ZEB_CALL QueryInterface(const ZebId*, void** out) override {
        *out = nullptr;
        return ErrNoInterface;
    }
    std::uint32_t ZEB_CALL AddRef() override { return Up(); }
    std::uint32_t ZEB_CALL Release() override { return Down(); }
    StatusCode ZEB_CALL DataStarted(std::int32_t, IZebDataStream*) override {
        if (whenStarted_) whenStarted_();
        return StatusOk;
    }
    StatusCode ZEB_CALL Completed(StatusCode transferStatus, IZebDataStream*) override {
        status_ = transferStatus;
        if (noteThread_) thread_ = host::ThreadId();
        completed_ = true;
        wakeup_.Poke();
        return StatusOk;
    }
    StatusCode ZEB_CALL Progress(StatusCode, IZebDataStream*, std::int32_t, std::int32_t expectedLength,
                                 std::uint32_t, std::uint32_t blockLength) override {
        // Our own total: the module's is 32 bits wide.
        bytes_ += blockLength;
        if (expectedLength > 0) expected_ = static_cast<std::uint32_t>(expectedLength);
        return StatusOk;
    }

    bool completed() const { return completed_.load(); }
    StatusCode status() const { return status_.load(); }
    std::uint32_t thread() const { return thread_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }
    std::uint64_t expected() const { return expected_.load(); }

private:
    Wakeup& wakeup_;
    std::function<void()> whenStarted_;
    const bool noteThread_;
    std::atomic<bool> completed_{false};
    std::atomic<StatusCode> status_{StatusOk};
    std::atomic<std::uint32_t> thread_{0};
    std::atomic<std::uint64_t> bytes_{0}, expected_{0};
};

std::string TextOf(const char* buffer, std::size_t capacity) {
    return std::string(buffer, strnlen(buffer, capacity));
}

std::string StatusTextOf(IZebQuillo* transfer) {
    char text[101] = {0};
    transfer->GetStatusText(text, 100);
    std::string line = TextOf(text, 100);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The status line and header lines of the response as the module kept them
// in its table: for a module without the trace.
std::string ResponseHead(IZebQuillo* transfer) {
    std::string head = StatusTextOf(transfer) + "\r\n";
    std::int32_t count = transfer->GetHeaderCount();
    for (std::int32_t i = 0; i < count; ++i) {
        char name[101] = {0}, value[101] = {0};
        if (!transfer->GetHeader(i, name, 100, value, 100)) continue;
        head += TextOf(name, 100) + ": " + TextOf(value, 100) + "\r\n";
    }
    return head + "\r\n";
}

// ---------------------------------------------------------------- trace

// Where the module's trace lines go: the log of the stream they name (one
// of ours that still exists), or the FTP session's; and, with -v, standard
// error. It lives as long as the process, as a late line may still come.
struct TraceSink {
    std::mutex mutex;
    std::set<const IZebDataStream*> streams;
    TraceLog* sessionLog = nullptr;
    std::atomic<bool> verbose{false};
};

TraceSink& Sink() {
    static TraceSink sink;
    return sink;
}

std::string Described(std::int32_t kind, const std::string& text) {
    switch (kind) {
    case TraceSent: return "> " + text;
    case TraceReceived: return "< " + text;
    case TraceConnected: return "* connected to " + text;
    case TraceNotResolved: return "* " + text + " does not resolve";
    case TraceRefused: return "* " + text + " refused the connection";
    case TraceConnectFailed: return "* could not connect to " + text;
    case TraceTimedOut: return "* " + text + ": nothing within the time-out";
    case TraceClosed: return "* " + text + " closed the connection";
    // The protocol and cipher agreed, the server's certificate, a resumed
    // session, or why the certificate was refused: each says itself.
    case TraceTls:
    default: return "* " + text;
    }
}

void ZEB_CALL OnTrace(void* context, IZebDataStream* stream, std::int32_t kind, const char* text, std::int32_t length) {
    auto* sink = static_cast<TraceSink*>(context);
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    {
        std::lock_guard<std::mutex> hold(sink->mutex);
        if (!stream && sink->sessionLog) sink->sessionLog->Add(kind, text, size);
        if (stream && sink->streams.count(stream)) static_cast<OutputStream*>(stream)->trace.Add(kind, text, size);
    }
    if (sink->verbose.load()) Say(Described(kind, Printable(std::string(text, size))));
}

// Our streams for as long as the trace may name them.
void Register(OutputStream* stream, bool add) {
    std::lock_guard<std::mutex> hold(Sink().mutex);
    if (add) Sink().streams.insert(stream);
    else Sink().streams.erase(stream);
}

std::unique_ptr<OutputStream, void (*)(OutputStream*)> NewStream(const std::string& target, bool named,
                                                                 bool replace) {
    auto* stream = new OutputStream(target, named, replace);
    Register(stream, true);
    return {stream, [](OutputStream* gone) {
                Register(gone, false);
                delete gone;
            }};
}

// A response head (its lines ended by CR LF, then an empty line) as lines
// for standard error.
std::string ShownHead(const std::string& head) {
    std::istringstream lines(head);
    std::string line, shown;
    while (std::getline(lines, line) && line != "\r")
        shown += (shown.empty() ? "" : "\n") + Printable(line.substr(0, line.size() - 1));
    return shown;
}

bool IsCredential(const std::string& header) {
    const std::string name = Lowered(header);
    return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

int StatusCodeOf(const std::string& statusLine) {
    std::size_t blank = statusLine.find(' ');
    return blank == std::string::npos ? 0 : std::atoi(statusLine.c_str() + blank + 1);
}

// One URL's transfer, made as it starts and gone once it has ended (Retire
// keeps what the summary needs of it).
struct Job {
    std::size_t index = 0;  // of the URL among the command's
    std::string url;
    std::string firstUrl;  // the one given, before any redirect
    std::string outputPath;  // empty: standard output
    std::vector<char> urlText;  // the module lowers the scheme in place
    IZebQuillo* transfer = nullptr;
    std::unique_ptr<OutputStream, void (*)(OutputStream*)> stream{nullptr, nullptr};
    std::unique_ptr<TransferNotify> notify;
    double startedAt = 0, seconds = 0;
    double hopStartedAt = 0;  // when the request of the last hop was made
    bool running = false, done = false;
    int hops = 0;  // redirects followed
    StatusCode status = StatusOk;
    std::string statusText;
    std::string detail;  // what we say instead of the table's text
    std::uint32_t deliveryThread = 0;
    std::uint64_t resumeFrom = 0;  // -C -: the file's size when the job started
    bool nameList = false;         // ls asks for NLST
    Login login;                   // the URL's own, or -u's; with its password
    bool asGet = false;            // a POST redirected by a 301, 302 or 303
    int triesLeft = 0;             // --retry
    bool waiting = false;          // for its next try, at retryAt
    double retryAt = 0;
    int responseCode = 0;          // for -w: the status's code or the FTP reply's
    std::uint64_t bytes = 0;       // for -w: the body's bytes of the last try
    bool httpsRefused = false;     // the module does not serve https URLs
};

// The URL the module is given: an ftp URL with the login in it, an http
// URL without one (its login goes in an Authorization line).
std::string RequestUrl(const Job& job) {
    return UrlScheme(job.url) == Scheme::Ftp ? WithLogin(job.url, job.login) : WithoutLogin(job.url);
}

std::string Base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(digits[(group >> 18) & 63]);
        out.push_back(digits[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? digits[group & 63] : '=');
    }
    return out;
}

// A Content-Range value: "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL"
// (first -1 then); a total of "*" is -1. False when it is neither.
bool ParseContentRange(const std::string& value, std::int64_t* first, std::int64_t* last, std::int64_t* total) {
    if (Lowered(value.substr(0, 6)) != "bytes ") return false;
    std::size_t slash = value.find('/');
    if (slash == std::string::npos) return false;
    auto number = [](const std::string& text, std::int64_t* out) {
        if (text == "*") {
            *out = -1;
            return true;
        }
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
        *out = std::atoll(text.c_str());
        return true;
    };
    std::string range = value.substr(6, slash - 6);
    if (range == "*") {
        *first = *last = -1;
        return number(value.substr(slash + 1), total);
    }
    std::size_t dash = range.find('-');
    return dash != std::string::npos && number(value.substr(slash + 1), total) &&
           number(range.substr(0, dash), first) && *first >= 0 && number(range.substr(dash + 1), last) &&
           *last >= *first;
}

// A header line of the response: as the trace showed it, or, for a module
// without the trace, as the module's table keeps it (after a success only).
std::string ResponseHeader(IZebQuillo* transfer, const OutputStream& stream, bool traced, const char* name) {
    if (traced) return stream.trace.HeaderValue(name);
    char value[101] = {0};
    return transfer->FindHeader(name, value, 100) ? TextOf(value, 100) : std::string();
}

// Where a resumed body goes, chosen once its head is in (on the worker,
// before its first block): after the file's bytes when it continues them
// (an FTP download after REST, a 206 from the file's size, anything when
// the file was empty), through a file of ours when it is the whole resource
// again (a 200), nowhere when it starts anywhere else.
void StartResumedBody(IZebQuillo* transfer, OutputStream* stream, bool traced, std::uint64_t from) {
    const std::int32_t code = transfer->GetStatusCode();
    // An HTTP success other than these two (a 203, a 204) is neither the
    // rest of the file nor the whole of it. An ftp download has no code.
    if (code != 0 && code != 206 && code != 200 && from > 0) {
        stream->Refuse("the server's " + std::to_string(code) +
                       " answer is not the rest of the file: the file is left as it was");
        return;
    }
    if (code != 206) {
        stream->StartBody(code != 200 || from == 0);
        return;
    }
    const std::string range = ResponseHeader(transfer, *stream, traced, "content-range");
    std::int64_t first = -1, last = -1, total = -1;
    // It must go on from the file's end and, where the whole size is given,
    // run to the resource's end: a part that stops short would leave a file
    // that looks whole and is not.
    if (ParseContentRange(range, &first, &last, &total) && first >= 0 && static_cast<std::uint64_t>(first) == from &&
        (total < 0 || last + 1 == total)) {
        stream->StartBody(true);
        return;
    }
    stream->Refuse("the server's 206 answer does not run from byte " + std::to_string(from) + " to the end" +
                   (range.empty() ? std::string(" (no Content-Range)") : " (Content-Range: " + range + ")") +
                   ": the file is left as it was");
}

// The host, its module, and the factory when completions go through one.
class Session {
public:
    explicit Session(Delivery delivery)
        : delivery_(delivery),
          host_(delivery == Delivery::Immediate ? host::HostShape::WithoutHostInfo() : host::HostShape()) {
        // The command is no test: what the module allocates goes untouched.
        host_.allocator().Scribble(false);
    }

    ~Session() {
        if (factory_) factory_->Release();
    }

    // Loads the module and applies the settings; false after saying why.
    bool Start(const Options& options, int* exitCode) {
        if (!host_.LoadModule()) {
            Complain("cannot load the module: " + host_.loadError());
            *exitCode = ExitModule;
            return false;
        }
        auto configure = [&](const char* name, const std::string& value, const char* option) {
            QuilloConfigureFn set = host_.module().configure;
            if (set && set(name, value.c_str()) == StatusOk) return true;
            Complain(std::string("the module does not take ") + option);
            *exitCode = ExitModule;
            return false;
        };
        auto ms = [](int seconds) { return std::to_string(seconds * 1000); };
        if (options.timeoutSeconds > 0 &&
            (!configure("connect-timeout-ms", ms(options.timeoutSeconds), "--timeout") ||
             !configure("wait-timeout-ms", ms(options.timeoutSeconds), "--timeout")))
            return false;
        if (options.maxTimeSeconds > 0 && !configure("max-time-ms", ms(options.maxTimeSeconds), "--max-time"))
            return false;
        // Module-wide: every object of this run follows it, downloads,
        // listings and the upload's session alike.
        const bool passive = options.ftpMode == FtpMode::Passive;
        if (options.ftpMode != FtpMode::Unset &&
            !configure("ftp-mode", passive ? "passive" : "active", passive ? "--ftp-pasv" : "--ftp-port"))
            return false;
        // https URLs work by default. A module that does not take the
        // setting refuses them as a scheme it does not serve, and the
        // failure line says so.
        if (QuilloConfigureFn set = host_.module().configure) set("https", "on");
        // The trace tells us what became of each connection, and shows the
        // exchange with -v.
        Sink().verbose = options.verbose;
        if (QuilloSetTraceFn setTrace = host_.module().setTrace) setTrace(OnTrace, &Sink());
        if (delivery_ == Delivery::FactoryIdle) {
            StatusCode status = host_.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &factory_);
            if (status == StatusOk && options.proxy.given())
                status = factory_->SetDefaultProxy(ProxyHttp, options.proxy.host.c_str(), options.proxy.port);
            if (status == StatusOk && options.ftpProxy.given())
                status = factory_->SetDefaultProxy(ProxyFtp, options.ftpProxy.host.c_str(), options.ftpProxy.port);
            if (status != StatusOk) {
                Failure failure = DescribeStatus(status, std::string());
                Complain("cannot make the transfer factory: " + failure.message);
                *exitCode = failure.exitCode;
                return false;
            }
        }
        return true;
    }

    // A new transfer object with the command's proxies.
    StatusCode NewTransfer(const Options& options, IZebQuillo** transfer) {
        *transfer = nullptr;
        if (factory_) return factory_->CreateTransfer(transfer);
        StatusCode status = host_.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, transfer);
        if (status == StatusOk && options.proxy.given())
            status = (*transfer)->SetProxyServer(ProxyHttp, options.proxy.host.c_str(), options.proxy.port);
        if (status == StatusOk && options.ftpProxy.given())
            status = (*transfer)->SetProxyServer(ProxyFtp, options.ftpProxy.host.c_str(), options.ftpProxy.port);
        if (status != StatusOk && *transfer) {
            (*transfer)->Release();
            *transfer = nullptr;
        }
        return status;
    }

    bool traced() const { return host_.module().setTrace != nullptr; }

    // One of a transfer object's own settings; false when the module does
    // not take it.
    bool ConfigureTransfer(IZebQuillo* transfer, const char* name, const std::string& value) {
        QuilloConfigureTransferFn set = host_.module().configureTransfer;
        return set && set(transfer, name, value.c_str()) == StatusOk;
    }

    // Lets the module deliver completions on this thread.
    void Pump() {
        if (factory_) {
            factory_->Idle(nullptr);
        } else if (delivery_ == Delivery::HostIdle) {
            host_.PumpIdle();
        }
    }

private:
    Delivery delivery_;
    host::ReferenceHost host_;
    IZebBrowserServices* factory_ = nullptr;
};

bool ReadWholeFile(const std::string& path, std::string* contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    *contents = bytes.str();
    return !file.bad();
}

std::string ReadStandardInput() {
    MakeStandardInputBinary();
    std::string bytes;
    char block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, stdin)) > 0) bytes.append(block, got);
    return bytes;
}

// The body of -d and its kin: their parts joined with "&", each file (or
// "-", standard input) read whole, -d's without its CR and LF bytes, as
// curl reads them. False after saying which file could not be read.
bool ReadBody(const Options& options, std::string* body) {
    for (std::size_t i = 0; i < options.data.size(); ++i) {
        const DataPart& part = options.data[i];
        std::string text = part.text;
        if (part.kind != DataPart::Text) {
            if (part.text == "-") {
                text = ReadStandardInput();
            } else if (!ReadWholeFile(part.text, &text)) {
                Complain("cannot read " + part.text);
                return false;
            }
            if (part.kind == DataPart::FileWithoutLineBreaks)
                text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
                           text.end());
        }
        if (i > 0) body->push_back('&');
        *body += text;
    }
    return true;
}

bool FirstLineOf(const std::string& path, std::string* line) {
    std::ifstream file(path, std::ios::binary);
    if (!file || !std::getline(file, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

// The password of a login that names none: the first line of
// --password-file, else asked on the terminal. A password file gives an
// anonymous FTP login its password too. One piece for get, ls and put.
// False after saying why, the exit code in *exitCode.
bool CompleteLogin(const Options& options, const std::string& host, bool ftp, Login* login, int* exitCode) {
    if (login->havePassword) return true;
    if (!options.passwordFile.empty() && (login->given || ftp)) {
        if (!FirstLineOf(options.passwordFile, &login->password)) {
            Complain("cannot read a password from " + options.passwordFile);
            *exitCode = ExitLocalFile;
            return false;
        }
        login->havePassword = true;
        if (!login->given) login->user = "anonymous";
        login->given = true;
        return true;
    }
    if (!login->given) return true;
    if (AskPassword("Password for " + Printable(login->user) + "@" + Printable(host) + ": ", &login->password)) {
        login->havePassword = true;
        return true;
    }
    if (Interrupted()) {
        Complain("interrupted");
        *exitCode = ExitInterrupted;
        return false;
    }
    Complain("a password for " + Printable(login->user) +
             " is needed: in the URL, in -u USER:PASSWORD, from --password-file, or on a terminal");
    *exitCode = ExitUsage;
    return false;
}

// Where the body goes decides whether the progress line may show: not on
// the terminal the body is written to.
bool ProgressWanted(const Options& options) {
    if (options.command == Command::Ls) return false;
    bool toStandardOutput = !options.remoteNames && (options.output.empty() || options.output == "-");
    return !options.silent && !(toStandardOutput && StandardOutputIsTerminal());
}

int EnterListedFolder(const Options& options, Session& session, const Login& login);

class TransferRunner {
public:
    TransferRunner(const Options& options, Session& session)
        : options_(options), session_(session), board_(ProgressWanted(options)) {}

    int Run() {
        if (options_.command == Command::Post) {
            if (!ReadBody(options_, &body_)) return ExitLocalFile;
            if (body_.empty()) {
                Complain("the POST body is empty");
                return ExitUsage;
            }
        }
        // Before a password prompt: an interrupt there ends it with the
        // echo back on.
        CatchInterrupt();
        int exitCode = ExitOk;
        if (!AskLogins(&exitCode)) return exitCode;
        const std::size_t count = options_.urls.size();
        std::unique_ptr<Job> first;
        // ls: into the folder first, with the login its listing will use.
        // The session's calls wait for the server with nothing that could
        // end them, and nothing of ours is to be cleaned up yet: meanwhile
        // an interrupt ends the command at once.
        if (options_.command == Command::Ls && !options_.ftpProxy.given() && count > 0 && !Interrupted()) {
            first = MakeJob(0);
            LetInterruptEnd();
            exitCode = EnterListedFolder(options_, session_, first->login);
            CatchInterrupt();
            if (exitCode != ExitOk) return exitCode;
        }
        mainThread_ = host::ThreadId();
        std::size_t next = 0;
        const std::size_t parallel = static_cast<std::size_t>(options_.parallel);
        // The jobs that run, in the order they started; only they are looked
        // at in each round, however many are waiting or done.
        std::vector<std::unique_ptr<Job>> running;
        while (next < count || !running.empty()) {
            if (Interrupted() && !interrupted_) {
                // Every running transfer is aborted through the module, which
                // hands back its completion; the rest never start.
                interrupted_ = true;
                next = count;
                for (const auto& job : running)
                    if (job->transfer) job->transfer->Abort(CliInterrupted);
            }
            while (running.size() < parallel && next < count) {
                std::unique_ptr<Job> job = first ? std::move(first) : MakeJob(next);
                ++next;
                if (Start(*job)) running.push_back(std::move(job));
                else Retire(*job);
            }
            session_.Pump();
            bool waitingForDelivery = false;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < running.size(); ++i) {
                Job& job = *running[i];
                if (job.waiting) {
                    // A try again once its wait is over; none after an interrupt.
                    if (interrupted_) {
                        job.waiting = false;
                        job.status = CliInterrupted;
                        End(job);
                        Retire(job);
                        continue;
                    }
                    if (SecondsNow() >= job.retryAt) {
                        job.waiting = false;
                        if (!Start(job)) {
                            Retire(job);
                            continue;
                        }
                    }
                } else if (Finished(job)) {
                    // A redirect that is followed runs on in the same job.
                    if (!Finish(job)) {
                        Retire(job);
                        continue;
                    }
                } else if (job.stream->ended()) {
                    waitingForDelivery = true;
                }
                if (kept != i) running[kept] = std::move(running[i]);
                ++kept;
            }
            running.resize(kept);
            ShowProgress(running, false);
            if (next < count && running.size() < parallel) continue;
            if (!running.empty()) wakeup_.Wait(waitingForDelivery ? 1 : 50);
        }
        board_.Clear();
        // A stream the module did not give back (End leaves it to the
        // module) may still have a file of ours: a run leaves none.
        RemoveTemporaries();
        return Report();
    }

private:
    // The login of a URL: its own, else -u's, its password completed. Each
    // user is asked once for each server: the URLs are taken in their order
    // by AskLogins before any transfer runs, which keeps each answer, and
    // again by MakeJob as each job is made, which takes the answers kept.
    bool LoginFor(const std::string& url, std::map<std::string, Login>& asked, Login* login, int* exitCode) {
        *login = LoginOf(url);
        if (!login->given) *login = options_.login;
        const bool ftp = UrlScheme(url) == Scheme::Ftp;
        if (!login->given && !ftp) return true;
        const std::string key = login->user + "@" + HostAndPort(url);
        auto known = asked.find(key);
        if (known != asked.end() && !login->havePassword) {
            *login = known->second;
            return true;
        }
        if (!login->havePassword) {
            auto answer = answers_.find(key);
            if (answer != answers_.end()) *login = answer->second;
            else if (!CompleteLogin(options_, HostAndPort(url), ftp, login, exitCode)) return false;
            else answers_[key] = *login;
        }
        asked[key] = *login;
        return true;
    }

    // Every question for a password, before the first transfer; false
    // after saying why a login could not be completed.
    bool AskLogins(int* exitCode) {
        std::map<std::string, Login> asked;
        Login login;
        for (const std::string& url : options_.urls)
            if (!LoginFor(url, asked, &login, exitCode)) return false;
        return true;
    }

    // The job of the URL at index, made when it starts: the URLs come here
    // in their order, so the names they are kept under are the same as if
    // all were named at once.
    std::unique_ptr<Job> MakeJob(std::size_t index) {
        const std::string& url = options_.urls[index];
        auto job = std::make_unique<Job>();
        job->index = index;
        job->url = url;
        job->firstUrl = url;
        job->triesLeft = options_.retries;
        int unused = ExitOk;
        LoginFor(url, asked_, &job->login, &unused);
        if (options_.remoteNames) {
            // Without --clobber each file finds its free name as it is
            // kept; with it, the names of one run are still kept apart.
            std::string name = OutputNameFor(url);
            std::string unique = name;
            // Resumed files keep the names they were given: a run again
            // finds them where the cut one left them.
            if (options_.clobber || options_.resume) {
                int& n = nextSuffix_.emplace(name, 1).first->second;
                while (names_.count(unique)) unique = name + "." + std::to_string(n++);
                names_.insert(unique);
            }
            job->outputPath = options_.outputDir.empty() ? unique : options_.outputDir + "/" + unique;
        } else {
            job->outputPath = options_.output == "-" ? std::string() : options_.output;
        }
        job->nameList = options_.command == Command::Ls && !options_.longListing;
        return job;
    }

    // False when the transfer ended before it ran.
    bool Start(Job& job) {
        job.startedAt = SecondsNow();
        // -o names its target; -O takes names in a folder that others may
        // write to as well. A resumed target answered with the whole
        // resource is rewritten.
        const bool named = !options_.remoteNames;
        job.stream = NewStream(job.outputPath, named, named || options_.clobber || options_.resume);
        job.stream->whenEnded = [this] { wakeup_.Poke(); };
        if (options_.includeHeaders) job.stream->trace.KeepWholeHeads();
        if (options_.command == Command::Ls) job.stream->KeepInMemory();
        if (options_.resume) {
            // A file that is not there starts from its first byte.
            if (!FileSize(job.outputPath, &job.resumeFrom)) job.resumeFrom = 0;
            job.stream->ResumeFrom(job.resumeFrom);
        }
        StatusCode status = job.stream->Open(&job.detail) ? Launch(job) : CliLocalFileFailed;
        if (status != StatusOk) {
            job.status = status;
            End(job);
            WriteOut(job);
            return false;
        }
        job.running = true;
        return true;
    }

    // The transfer of the job's URL on a new transfer object, into its
    // stream.
    StatusCode Launch(Job& job) {
        job.hopStartedAt = SecondsNow();
        const std::string requestUrl = RequestUrl(job);
        job.urlText.assign(requestUrl.begin(), requestUrl.end());
        job.urlText.push_back('\0');
        StatusCode status = session_.NewTransfer(options_, &job.transfer);
        const bool ftp = UrlScheme(job.url) == Scheme::Ftp;
        if (status == StatusOk)
            status = SetHeaders(job, Origin(job.url) == Origin(job.firstUrl), ftp ? 0 : job.resumeFrom);
        if (status == StatusOk && UrlScheme(job.url) == Scheme::Https) status = SetTrust(job);
        if (status != StatusOk) return status;
        if (ftp && job.resumeFrom > 0 &&
            !session_.ConfigureTransfer(job.transfer, "ftp-restart-offset", std::to_string(job.resumeFrom))) {
            job.detail = "the module cannot resume ftp downloads";
            return ErrNotSupported;
        }
        // A module without NLST lists with LIST, whose lines are read instead.
        if (job.nameList && !session_.ConfigureTransfer(job.transfer, "ftp-list-command", "NLST"))
            job.nameList = false;
        IZebQuillo* transfer = job.transfer;
        OutputStream* stream = job.stream.get();
        std::function<void()> whenStarted;
        // The worker has just read the header lines, so they can be read
        // back on its thread.
        const bool traced = session_.traced();
        if (options_.includeHeaders)
            whenStarted = [transfer, stream, traced] {
                if (transfer->GetStatusCode() == 0) return;
                stream->WriteText(traced ? stream->trace.LastHead() : ResponseHead(transfer));
            };
        if (options_.resume)
            whenStarted = [transfer, stream, traced, from = job.resumeFrom] {
                StartResumedBody(transfer, stream, traced, from);
            };
        job.notify.reset(new TransferNotify(wakeup_, whenStarted, options_.reportDelivery));
        if (options_.command == Command::Post && !job.asGet)
            return job.transfer->Post(job.urlText.data(), stream, body_.data(), static_cast<std::int32_t>(body_.size()),
                                      options_.contentType.c_str(), job.notify.get());
        return job.transfer->Get(job.urlText.data(), stream, job.notify.get());
    }

    // Trust is set on each https transfer object, not module-wide: -k
    // reaches no further than the transfers it was given for, and each of
    // them says so.
    StatusCode SetTrust(Job& job) {
        if (!options_.caFile.empty() && !session_.ConfigureTransfer(job.transfer, "ca-file", options_.caFile)) {
            // An older module, or a path longer than the module keeps.
            job.detail = "the module does not take --cacert " + options_.caFile;
            return ErrNotSupported;
        }
        if (!options_.insecure) return StatusOk;
        if (!session_.ConfigureTransfer(job.transfer, "tls-verify", "off")) {
            job.detail = "the module does not take -k";
            return ErrNotSupported;
        }
        Complain("warning: -k: the certificate of " + Printable(HostAndPort(job.url)) +
                 " is not checked: anyone on the way may read or change this transfer");
        return StatusOk;
    }

    // The command's -H lines and an HTTP login's Authorization line (unless
    // -H gives one); credentials only to the server they were given for
    // (the same scheme, host and port), not to another that a redirect
    // names, nor to the same one without TLS. From a byte above 0 on, the
    // request asks for the rest only.
    StatusCode SetHeaders(Job& job, bool sameServer, std::uint64_t from) {
        IZebQuillo* transfer = job.transfer;
        std::vector<Header> headers;
        bool authorization = false;
        for (const Header& header : options_.headers) {
            if (sameServer || !IsCredential(header.name)) headers.push_back(header);
            authorization = authorization || Lowered(header.name) == "authorization";
        }
        if (job.login.given && UrlScheme(job.url) != Scheme::Ftp && sameServer && !authorization) {
            Header basic{"Authorization", "Basic " + Base64(job.login.user + ":" + job.login.password)};
            // The module keeps 99 characters of a value: a login cut short
            // would be another one.
            if (basic.value.size() > 99) {
                job.detail = "the login of " + Printable(job.login.user) + " is too long for the module's header line";
                return ErrBadArgument;
            }
            headers.push_back(basic);
        }
        if (from > 0) headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
        std::int32_t count = 0;
        for (const Header& header : headers) {
            StatusCode status = transfer->SetHeader(count++, header.name.c_str(),
                                                    static_cast<std::int32_t>(header.name.size()),
                                                    header.value.c_str(), static_cast<std::int32_t>(header.value.size()));
            if (status != StatusOk) return status;
        }
        return count == 0 ? StatusOk : transfer->SetHeaderCount(count);
    }

    // Delivered, and the module has given back our objects (in immediate
    // delivery it does so on the worker just after the calls).
    static bool Finished(const Job& job) {
        return job.notify->completed() && job.stream->referenceCount() == 1 && job.notify->referenceCount() == 1;
    }

    // True when the job goes on: a redirect followed.
    bool Finish(Job& job) {
        job.status = job.notify->status();
        job.deliveryThread = job.notify->thread();
        job.statusText = StatusTextOf(job.transfer);
        job.bytes = job.notify->bytes();
        job.responseCode = job.transfer->GetStatusCode();
        // An ftp download's is the server's last reply (226 after a whole
        // file), which the status text holds only after a failure.
        const std::string lastReply = job.statusText.empty() ? job.stream->trace.LastReceived() : job.statusText;
        if (job.responseCode == 0 && UrlScheme(job.url) == Scheme::Ftp && !IsModuleReason(lastReply))
            job.responseCode = std::atoi(lastReply.c_str());
        // Once interrupted, nothing is followed or kept any more: not even a
        // transfer that ended just as the interrupt came.
        if (Interrupted()) job.status = CliInterrupted;
        if (job.status == CliLocalFileFailed || (job.status == StatusOk && job.stream->failed())) {
            job.status = CliLocalFileFailed;
            job.detail = job.stream->WriteProblem();
        }
        const std::string refusal = job.stream->refusal();
        if (!refusal.empty()) {
            job.status = CliResumeRefused;
            job.detail = Printable(HostAndPort(job.url)) + ": " + refusal;
        }
        if (job.status == ErrBadResponse && job.resumeFrom > 0 && AlreadyWhole(job)) job.status = StatusOk;
        if (job.status == ErrBadResponse && options_.follow && Follow(job)) return true;
        // A server that does not know NLST: its LIST lines are read instead.
        const int reply = std::atoi(job.statusText.c_str());
        if (job.status == ErrBadResponse && job.nameList && (reply == 500 || reply == 502)) {
            if (options_.verbose) Say("* " + Printable(job.statusText) + ": listing with LIST instead");
            job.nameList = false;
            if (Relaunch(job)) return true;
        }
        if (job.status != StatusOk && job.triesLeft > 0 && !Interrupted() && Passing(job)) {
            WaitToRetry(job);
            return true;
        }
        // The head of a refusal, where the body would have gone.
        if (job.status == ErrBadResponse && options_.includeHeaders) {
            std::string head = job.stream->trace.LastHead();
            if (job.stream->toStandardOutput()) job.stream->WriteText(head);
            else if (!head.empty()) Say(ShownHead(head));
        }
        End(job);
        WriteOut(job);
        return false;
    }

    // What curl's --retry takes for a failure that may pass: a time-out
    // (of the connection, the reply or the body), a host name that does
    // not resolve, an FTP reply of 4xx, HTTP 408, 429, 500, 502, 503 or 504;
    // a refused connection with --retry-connrefused. A POST only while no
    // connection was made: one that got that far may have reached the
    // server, and is not sent twice. Nor a try whose bytes cannot be taken
    // back (on standard output): the next would write its body after them.
    bool Passing(const Job& job) const {
        const FailureFacts facts = FactsOf(job);
        if (options_.command == Command::Post && (facts.connected || job.hops > 0)) return false;
        if (job.stream->wroteForGood()) return false;
        if (job.status == ErrBadResponse || job.status == ErrFtpErrorReply) {
            const int code = job.responseCode;
            if (UrlScheme(job.url) == Scheme::Ftp) return code >= 400 && code <= 499;
            return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
        }
        if (facts.event == TraceTimedOut || facts.event == TraceNotResolved) return true;
        return facts.event == TraceRefused && options_.retryRefused;
    }

    // The job waits 1 s before its first try again and twice as long before
    // each next one (at most ten minutes, as curl waits), then starts over
    // from its first URL with a stream of its own: nothing of the failed try
    // stays.
    void WaitToRetry(Job& job) {
        const int tried = options_.retries - job.triesLeft;
        const int seconds = tried >= 9 ? 600 : std::min(600, 1 << tried);
        --job.triesLeft;
        Failure failure = DescribeFailure(job.status, FactsOf(job));
        if (!job.detail.empty()) failure.message = job.detail;
        Complain("warning: " + failure.message + ": trying again in " + std::to_string(seconds) + " s (" +
                 std::to_string(job.triesLeft) + (job.triesLeft == 1 ? " try" : " tries") + " left)");
        job.transfer->Release();
        job.transfer = nullptr;
        job.stream->Discard();
        job.stream.reset();
        job.notify.reset();
        job.url = job.firstUrl;
        job.hops = 0;
        job.asGet = false;
        job.status = StatusOk;
        job.statusText.clear();
        job.detail.clear();
        job.waiting = true;
        job.retryAt = SecondsNow() + seconds;
    }

    // -w's line after a transfer, with its own exit code. The URL may be a
    // server's Location: its control bytes are shown as other lines show them.
    void WriteOut(const Job& job) {
        if (options_.writeOut.empty() || interrupted_) return;
        int exitCode = ExitOk;
        if (job.status != StatusOk) exitCode = DescribeFailure(job.status, FactsOf(job)).exitCode;
        char code[16];
        std::snprintf(code, sizeof code, "%03d", job.responseCode);
        const std::vector<Header> values = {{"http_code", code},
                                            {"size_download", std::to_string(job.bytes)},
                                            {"url_effective", Printable(WithoutPassword(job.url))},
                                            {"exitcode", std::to_string(exitCode)}};
        std::string text, unknown;
        ExpandWriteOut(options_.writeOut, values, &text, &unknown);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // A redirect to an http or https URL starts over there on a new transfer object;
    // false (job.detail says why) when it is no redirect we follow.
    bool Follow(Job& job) {
        std::string statusLine = job.stream->trace.LastStatusLine();
        int code = StatusCodeOf(statusLine);
        if (!IsRedirect(code)) return false;
        std::string location = job.stream->trace.HeaderValue("location");
        job.status = CliRedirectFailed;
        if (location.empty()) {
            job.detail = Printable(statusLine) + " without a Location among the header lines the module kept";
            return false;
        }
        std::string target = ResolveLocation(job.url, location);
        if (!RedirectMayLeadTo(target)) {
            job.detail = "a redirect to " + Printable(WithoutPassword(target)) + ", which is no http or https URL";
            return false;
        }
        if (job.hops >= options_.maxRedirects) {
            job.detail = "more than " + std::to_string(options_.maxRedirects) + " redirects";
            return false;
        }
        ++job.hops;
        // curl goes on with a GET after these, as browsers do.
        if (code == 301 || code == 302 || code == 303) job.asGet = true;
        // -i: each hop's head comes before the body, as the exchange went.
        if (options_.includeHeaders)
            job.stream->WriteText(session_.traced() ? job.stream->trace.LastHead() : ResponseHead(job.transfer));
        if (options_.verbose)
            Say("* " + Printable(statusLine) + ": following the redirect to " + Printable(WithoutPassword(target)));
        // What the user asked for encrypted goes on in the clear: said even
        // without -v.
        if (UrlScheme(job.url) == Scheme::Https && UrlScheme(target) == Scheme::Http)
            Complain("warning: a redirect from https to http: " + Printable(WithoutPassword(target)) +
                     " is fetched without TLS");
        job.url = target;
        return Relaunch(job);
    }

    // The job starts over on a new transfer object, into the same stream.
    bool Relaunch(Job& job) {
        job.transfer->Release();
        job.transfer = nullptr;
        job.stream->Restart();
        job.status = Launch(job);
        return job.status == StatusOk;
    }

    // A 416 to a resumed request is a success when the server says the
    // resource is exactly as long as the file ("Content-Range: bytes
    // */SIZE"): nothing is missing. Said any other way, it stays a failure.
    bool AlreadyWhole(Job& job) {
        if (job.transfer->GetStatusCode() != 416) return false;
        std::int64_t first = 0, total = -1;
        const std::string range = ResponseHeader(job.transfer, *job.stream, session_.traced(), "content-range");
        std::int64_t last = -1;
        if (!ParseContentRange(range, &first, &last, &total) || first >= 0 || total < 0) return false;
        if (static_cast<std::uint64_t>(total) == job.resumeFrom) {
            if (options_.verbose) Say("* " + Printable(job.outputPath) + " is whole already: nothing to fetch");
            return true;
        }
        job.detail = Printable(HostAndPort(job.url)) + ": " + job.outputPath + " holds " +
                     std::to_string(job.resumeFrom) + " bytes, and the server's resource " + std::to_string(total) +
                     ": not resumed (HTTP 416)";
        return false;
    }

    // Lets go of the transfer object and, once the module holds them no
    // more, of our stream (its file kept or gone) and status object.
    void End(Job& job) {
        job.running = false;
        job.done = true;
        job.seconds = SecondsNow() - job.startedAt;
        if (job.transfer) {
            if (job.statusText.empty()) job.statusText = StatusTextOf(job.transfer);
            if (job.status == ErrUnsupportedUrl) job.httpsRefused = RefusesHttps(job.transfer, job.url);
            job.transfer->Release();
            job.transfer = nullptr;
        }
        // An object the module still holds is left to it rather than freed
        // under it.
        if (job.notify && job.notify->referenceCount() != 1) job.notify.release();
        if (!job.stream) return;
        if (job.stream->referenceCount() != 1) {
            job.stream.release();
            return;
        }
        if (job.status != StatusOk) {
            job.stream->Discard();
        } else if (!job.stream->Keep()) {
            job.status = CliLocalFileFailed;
            job.detail = job.stream->WriteProblem();
            job.stream->Discard();
        } else if (options_.command == Command::Ls) {
            PrintListing(job);
        }
    }

    // ls: the names, one a line, or the server's own lines with --long.
    void PrintListing(Job& job) {
        std::size_t unread = 0;
        for (const std::string& line : ListingLines(job.stream->memory())) {
            std::string shown = line;
            if (job.nameList) {
                shown = NameOfNameListLine(line);
            } else if (!options_.longListing) {
                shown = NameOfListLine(line);
                if (shown.empty() && line.compare(0, 6, "total ") != 0) ++unread;
            }
            // A name is the server's: its control bytes are shown, not sent to the terminal.
            if (!shown.empty()) std::printf("%s\n", Printable(shown).c_str());
        }
        std::fflush(stdout);
        if (unread == 0) return;
        job.status = CliListingUnreadable;
        job.detail = Printable(HostAndPort(job.url)) + ": " + std::to_string(unread) +
                     " lines of the listing are not in the Unix LIST format (--long shows them)";
    }

    // The running jobs' lines, and one for the finished ones together.
    void ShowProgress(const std::vector<std::unique_ptr<Job>>& running, bool force) {
        if (!board_.shown()) return;
        std::vector<ProgressLine> lines;
        double now = SecondsNow();
        for (const auto& job : running) {
            ProgressLine line;
            line.name = Printable(WithoutPassword(job->url));
            if (job->notify) {
                line.bytes = job->notify->bytes();
                line.expected = job->notify->expected();
            }
            line.seconds = now - job->startedAt;
            lines.push_back(line);
        }
        if (options_.urls.size() > 1 && finished_.count > 0) lines.push_back(finished_);
        board_.Show(lines, force);
    }

    // For an ftp download in active mode that got nothing: what its trace
    // shows of the server refusing that mode, "" for nothing.
    std::string PassiveHintFor(const Job& job) const {
        if (UrlScheme(job.url) != Scheme::Ftp || options_.ftpMode == FtpMode::Passive || options_.ftpProxy.given() ||
            !job.stream || (job.notify && job.notify->bytes() > 0))
            return "";
        return PassiveModeHint(job.stream->trace);
    }

    FailureFacts FactsOf(const Job& job) const {
        FailureFacts facts;
        facts.where = HostAndPort(job.url);
        // What went wrong with a connection may be the proxy's.
        const Endpoint& proxy = UrlScheme(job.url) == Scheme::Ftp ? options_.ftpProxy : options_.proxy;
        if (proxy.given()) facts.where += " through the proxy " + proxy.host + ":" + std::to_string(proxy.port);
        (IsModuleReason(job.statusText) ? facts.reason : facts.reply) = job.statusText;
        if (job.stream) {
            std::string statusLine = job.stream->trace.LastStatusLine();
            if (!statusLine.empty()) facts.reply = statusLine;
            facts.event = job.stream->trace.LastEvent(&facts.connected);
            facts.tunnel = proxy.given() && job.stream->trace.LastRequestLine().compare(0, 8, "CONNECT ") == 0;
            std::string length = job.stream->trace.HeaderValue("content-length");
            if (!length.empty()) facts.expected = std::atoll(length.c_str());
        }
        if (job.notify) facts.received = static_cast<std::int64_t>(job.notify->bytes());
        if (job.httpsRefused) facts.reason = "https is not supported";
        // The hop ran as long as --max-time allows: a time-out then is its
        // bound, not a server that went silent. (The module counts whole
        // milliseconds from a moment just after ours: a little slack.)
        const double hopSeconds = job.startedAt + job.seconds - job.hopStartedAt;
        if (options_.maxTimeSeconds > 0 && hopSeconds + 0.25 >= options_.maxTimeSeconds) {
            facts.maxTimeSeconds = options_.maxTimeSeconds;
            if (facts.expected <= 0 && job.notify && job.notify->expected() > 0)
                facts.expected = static_cast<std::int64_t>(job.notify->expected());
        }
        // A redirect that -L was not given for.
        if (job.status == ErrBadResponse && !options_.follow && !facts.tunnel && job.stream) {
            const int code = StatusCodeOf(job.stream->trace.LastStatusLine());
            const std::string location = job.stream->trace.HeaderValue("location");
            if (IsRedirect(code) && !location.empty()) {
                const std::string target = ResolveLocation(job.url, location);
                facts.redirect = WithoutPassword(target);
                facts.redirectCode = code;
                facts.followable = (options_.command == Command::Get || options_.command == Command::Post) && RedirectMayLeadTo(target);
            }
        }
        return facts;
    }

    // What a job that has ended leaves: where its completion came (for
    // --report-delivery), its bytes and time for the progress line, and
    // after a failure its line of the summary. The rest of it goes with it.
    void Retire(const Job& job) {
        if (job.deliveryThread != 0) ++(job.deliveryThread == mainThread_ ? onMain_ : elsewhere_);
        if (board_.shown()) {
            finished_.name = Printable(WithoutPassword(job.url));
            if (job.notify) {
                finished_.bytes += job.notify->bytes();
                finished_.expected += job.notify->expected();
            }
            finished_.seconds = std::max(finished_.seconds, job.seconds);
            finished_.done = true;
            ++finished_.count;
        }
        if (job.status == StatusOk) return;
        Failure failure = DescribeFailure(job.status, FactsOf(job));
        if (!job.detail.empty()) failure.message = job.detail;
        if (options_.urls.size() > 1) failure.message = WithoutPassword(job.firstUrl) + ": " + failure.message;
        failures_.push_back({job.index, failure, PassiveHintFor(job)});
    }

    int Report() {
        int exitCode = ExitOk;
        std::string hint;
        // In the order of the URLs, as they were given.
        std::sort(failures_.begin(), failures_.end(),
                  [](const Failed& a, const Failed& b) { return a.index < b.index; });
        for (const Failed& failed : failures_) {
            Complain(failed.failure.message);
            if (exitCode == ExitOk) exitCode = failed.failure.exitCode;
            if (hint.empty()) hint = failed.hint;
        }
        if (options_.urls.size() > 1 && !failures_.empty())
            Complain(std::to_string(failures_.size()) + " of " + std::to_string(options_.urls.size()) +
                     " transfers failed");
        if (!hint.empty()) Complain(hint);
        if (options_.reportDelivery)
            Complain("delivery: " + std::to_string(onMain_) + " on the main thread, " + std::to_string(elsewhere_) +
                     " on other threads");
        return interrupted_ ? ExitInterrupted : exitCode;
    }

    // A job that failed, as the summary names it.
    struct Failed {
        std::size_t index;
        Failure failure;
        std::string hint;  // PassiveHintFor
    };

    const Options& options_;
    Session& session_;
    std::map<std::string, Login> answers_, asked_;  // LoginFor's, by user and server
    std::set<std::string> names_;                   // -O's with --clobber or -C
    std::map<std::string, int> nextSuffix_;
    std::vector<Failed> failures_;
    int onMain_ = 0, elsewhere_ = 0;
    ProgressLine finished_;  // the jobs that have ended, together
    std::string body_;
    Wakeup wakeup_;
    ProgressBoard board_;
    std::uint32_t mainThread_ = 0;
    bool interrupted_ = false;
};

// ---------------------------------------------------------------- put

ProgressBoard* uploadBoard = nullptr;
ProgressLine uploadLine;
double uploadStart = 0;

// Called for every block of 99 bytes: the clock is read every 4 KiB and the
// line drawn at most every tenth of a second, and only when it is shown.
// Also how an upload learns of Ctrl-C: a nonzero answer stops it.
constexpr std::uint32_t UploadClockBytes = 4096;
std::uint32_t uploadClockAt = 0;

std::int32_t ZEB_CALL UploadProgress(std::int32_t, std::uint32_t bytes, std::int32_t*) {
    if (uploadBoard && uploadBoard->shown() && bytes - uploadClockAt >= UploadClockBytes) {
        uploadClockAt = bytes;
        const double seconds = SecondsNow() - uploadStart;
        if (seconds - uploadLine.seconds >= 0.1) {
            uploadLine.bytes = bytes;
            uploadLine.seconds = seconds;
            uploadBoard->Show({uploadLine}, false);
        }
    }
    return Interrupted() ? 1 : 0;
}

// The results of IZebInetFtp's operations as the statuses a download
// would end with, so that one table names them all.
StatusCode OpenStatus(std::uint32_t result) {
    switch (result) {
        case 0: return StatusOk;
        case 1: return ErrNoNetwork;
        case 2: return ErrConnectFailed;
        case 3: return ErrNoReply;
        case 6:
        case 7: return ErrLoginRefused;
        case 4:
        case 5: return ErrRequestFailed;
        default: return result;
    }
}

StatusCode UploadStatus(std::uint32_t result) {
    switch (result) {
        case 0: return StatusOk;
        case 1: return CliUploadFailed;
        case 2: return CliUploadRefused;
        case 0xFFFFFFFFu: return CliUploadDataFailed;
        default: return result;
    }
}

// A failure of the session: what the trace told of its connection, the
// server's last reply.
int Fail(StatusCode status, const std::string& what, const std::string& where, const TraceLog& log,
         const std::string& reply) {
    if (Interrupted()) status = CliInterrupted;
    FailureFacts facts;
    facts.where = where;
    facts.reply = reply;
    facts.event = log.LastEvent(&facts.connected);
    Failure failure = DescribeFailure(status, facts);
    Complain(what + failure.message);
    return failure.exitCode;
}

// Logs the session in and changes into the folder: ExitOk, or the exit code
// (refusedExit when the server refuses the folder) after saying why.
int EnterFolder(IZebInetFtp* ftp, const FtpTarget& target, const std::string& folder, const std::string& hostAndPort,
                const TraceLog& log, int refusedExit) {
    const bool named = !target.user.empty();
    StatusCode status = OpenStatus(ftp->Open(hostAndPort.c_str(), named ? target.user.c_str() : nullptr,
                                             named ? target.password.c_str() : nullptr));
    if (status != StatusOk) return Fail(status, "FTP login: ", hostAndPort, log, log.LastReceived());
    std::uint32_t changed = folder.empty() ? 0 : ftp->ChangeDirectory(folder.c_str());
    // The URL's names are shown as decoded, and "%1B" decodes to an
    // escape of the terminal's.
    if (changed == 1) return Fail(ErrNoReply, "CWD " + Printable(folder) + ": ", hostAndPort, log, "");
    if (changed != 0) {
        Complain(hostAndPort + ": the FTP server refused CWD " + Printable(folder) + ": " +
                 Printable(log.LastReceived()));
        return refusedExit;
    }
    return ExitOk;
}

// An FTP session of IZebInetFtp on a transfer object of the session (put,
// and ls's change into its folder): the module's trace of it goes to log.
// Closed and let go of at its end.
class FtpSession {
public:
    explicit FtpSession(TraceLog& log) {
        std::lock_guard<std::mutex> hold(Sink().mutex);
        Sink().sessionLog = &log;
    }
    ~FtpSession() {
        if (ftp) {
            ftp->Close();
            ftp->Release();
        }
        if (transfer) transfer->Release();
        std::lock_guard<std::mutex> hold(Sink().mutex);
        Sink().sessionLog = nullptr;
    }
    // The objects; false after saying why (*exitCode set).
    bool Make(Session& session, const Options& options, const TraceLog& log, int* exitCode) {
        StatusCode status = session.NewTransfer(options, &transfer);
        if (status != StatusOk) {
            *exitCode = Fail(status, "cannot make a transfer object: ", "", log, "");
            return false;
        }
        status = transfer->QueryInterface(&IID_IZebInetFtp, reinterpret_cast<void**>(&ftp));
        if (status != StatusOk) {
            ftp = nullptr;
            *exitCode = Fail(status, "no FTP interface: ", "", log, "");
            return false;
        }
        return true;
    }

    IZebQuillo* transfer = nullptr;
    IZebInetFtp* ftp = nullptr;
};

// ls: the folder is changed into first, as curl does, for a server lists a
// folder that is not there as an empty one (vsftpd answers NLST of it with
// 150 and 226): only CWD tells the two apart. ExitOk when the folder is
// there, or when the URL is not one to tell by (its listing then says why).
int EnterListedFolder(const Options& options, Session& session, const Login& login) {
    std::string url = options.urls[0];
    const std::size_t type = Lowered(url).find(";type=");
    if (type != std::string::npos) url.erase(type);
    FtpTarget target;
    std::string error;
    if (!ParseFtpTarget(url, &target, &error)) return ExitOk;
    if (login.given) {
        target.user = login.user;
        target.password = login.password;
        target.havePassword = login.havePassword;
    }
    std::string folder = target.directory;
    if (!target.name.empty()) folder += (folder.empty() ? "" : "/") + target.name;
    if (folder.empty()) return ExitOk;
    TraceLog log;
    FtpSession ftp(log);
    int exitCode = ExitOk;
    if (!ftp.Make(session, options, log, &exitCode)) return exitCode;
    return EnterFolder(ftp.ftp, target, folder, target.host + ":" + std::to_string(target.port), log, ExitRefused);
}

}  // namespace

bool RefusesHttps(IZebQuillo* transfer, const std::string& url) {
    if (UrlScheme(url) != Scheme::Https) return false;
    // The module lowers the scheme in place: copies of ours.
    auto parses = [transfer](const std::string& text) {
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        auto parsed = std::make_unique<ParsedUrl>();
        return transfer->ParseURL(copy.data(), parsed.get()) == StatusOk;
    };
    return !parses(url) && parses("http" + url.substr(5));
}

std::vector<std::string> ListingLines(const std::string& listing) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < listing.size(); ++at) {
        const char c = listing[at];
        // A line ends at CR LF, LF or a CR alone.
        if (c != '\r' && c != '\n') {
            line.push_back(c);
            continue;
        }
        if (c == '\r' && at + 1 < listing.size() && listing[at + 1] == '\n') ++at;
        if (!line.empty()) lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string NameOfNameListLine(const std::string& line) {
    // A folder may come as "NAME/".
    std::string path = line.back() == '/' ? line.substr(0, line.size() - 1) : line;
    return path.substr(path.rfind('/') + 1);
}

std::string NameOfListLine(const std::string& line) {
    const char* const blanks = " \t";
    const std::size_t modeEnd = line.find_first_of(blanks);
    if ((modeEnd != 10 && modeEnd != 11) || std::string("-dlbcpsD").find(line[0]) == std::string::npos) return "";
    // Mode, links, owner, group, size (a device's "MAJOR, MINOR": one field
    // more), then the date as month, day, and time or year; the name follows.
    std::vector<std::string> fields;
    std::size_t wanted = 8, at = 0;
    while (fields.size() < wanted) {
        const std::size_t start = line.find_first_not_of(blanks, at);
        if (start == std::string::npos) return "";
        at = line.find_first_of(blanks, start);
        if (at == std::string::npos) return "";
        fields.push_back(line.substr(start, at - start));
        if (fields.size() == 5 && fields[4].back() == ',') ++wanted;
    }
    // A line that lacks a field (no group, say) has something else where the
    // month should be: its name would be read from the wrong place.
    static const std::string months = "janfebmaraprmayjunjulaugsepoctnovdec";
    const std::string month = Lowered(fields[wanted - 3]);
    const std::size_t place = month.size() == 3 ? months.find(month) : std::string::npos;
    if (place == std::string::npos || place % 3 != 0) return "";
    at = line.find_first_not_of(blanks, at);
    if (at == std::string::npos) return "";
    const std::string name = line.substr(at);
    return line[0] == 'l' ? name.substr(0, name.find(" -> ")) : name;
}

int RunTransfers(const Options& options) {
    // Every https transfer would fail on it, each with the module's words:
    // said once, before any.
    if (!options.caFile.empty() && !std::ifstream(options.caFile, std::ios::binary)) {
        Failure failure = DescribeStatus(CliCaFileUnreadable, std::string());
        Complain("--cacert " + options.caFile + ": " + failure.message);
        return failure.exitCode;
    }
    Session session(options.delivery);
    int exitCode = ExitOk;
    if (!session.Start(options, &exitCode)) return exitCode;
    TransferRunner runner(options, session);
    return runner.Run();
}

int RunUpload(const Options& options) {
    FtpTarget target;
    std::string error;
    if (!ParseFtpTarget(options.urls[0], &target, &error)) {
        Complain(error);
        return ExitUsage;
    }
    std::string name = !options.remoteName.empty() ? options.remoteName : target.name;
    if (name.empty()) {
        std::size_t slash = options.localFile.find_last_of("/\\");
        name = slash == std::string::npos ? options.localFile : options.localFile.substr(slash + 1);
    }
    std::FILE* local = std::fopen(options.localFile.c_str(), "rb");
    if (!local) {
        Complain("cannot read " + options.localFile);
        return ExitLocalFile;
    }
    std::fseek(local, 0, SEEK_END);
    long size = std::ftell(local);
    std::fclose(local);
    // Before the prompt: an interrupt there ends it with the echo back on.
    CatchInterrupt();
    // The URL's user, else -u's; a password file applies to the anonymous
    // login too; only a named user without one is asked on the terminal.
    Login login = options.login;
    if (!target.user.empty()) {
        login.given = true;
        login.user = target.user;
        login.password = target.password;
        login.havePassword = target.havePassword;
    }
    int loginExit = ExitOk;
    if (!CompleteLogin(options, target.host, true, &login, &loginExit)) return loginExit;
    if (login.given) {
        target.user = login.user;
        target.password = login.password;
        target.havePassword = true;
    }

    // The FTP operations run on this thread; no completion is involved.
    Session session(Delivery::Immediate);
    int exitCode = ExitOk;
    TraceLog log;
    FtpSession ftpSession(log);
    if (!session.Start(options, &exitCode)) return exitCode;
    if (!ftpSession.Make(session, options, log, &exitCode)) return exitCode;
    IZebInetFtp* ftp = ftpSession.ftp;
    // The FTP client takes the port written after the host.
    std::string hostAndPort = target.host + ":" + std::to_string(target.port);

    ProgressBoard board(!options.silent);
    uploadBoard = &board;
    uploadLine = ProgressLine();
    uploadClockAt = 0;
    uploadLine.name = Printable(name);
    uploadLine.expected = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    uploadStart = SecondsNow();
    ftp->SetProgressCallback(UploadProgress);

    exitCode = EnterFolder(ftp, target, target.directory, hostAndPort, log, ExitUpload);
    if (exitCode == ExitOk) {
        StatusCode status = UploadStatus(ftp->Upload(options.localFile.c_str(), name.c_str()));
        if (status != StatusOk) {
            exitCode = Fail(status, "upload of " + Printable(name) + ": ", hostAndPort, log, log.LastReceived());
            const std::string hint = options.ftpMode == FtpMode::Passive ? "" : PassiveModeHint(log);
            if (!hint.empty() && !Interrupted()) Complain(hint);
        }
    }
    board.Clear();
    uploadBoard = nullptr;
    return exitCode;
}

}  // namespace quillo::cli
