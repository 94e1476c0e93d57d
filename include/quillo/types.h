// Basic types shared by the module and its hosts: calling convention,
// status codes and 16-byte identifiers.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define ZEB_CALL __stdcall
#else
#define ZEB_CALL
#endif

namespace quillo {

using StatusCode = std::uint32_t;

// Status codes; 0 is success. "Start": the result of Get or Post, nothing
// started. "Completion": only with Completed and Close, the start having
// returned 0. Beside these, a status that the caller's stream (Write) or
// status object (Progress) returns, or the one given to Abort, ends the
// transfer and arrives with its completion unchanged. docs/hosts.md has the
// whole table.
constexpr StatusCode StatusOk = 0;
// An argument missing or out of range. Start: no stream or URL; a POST body
// of none or a length below 1. Header, proxy and QuilloConfigure calls.
// Completion: request headers that leave the HTTP client no room for its own.
constexpr StatusCode ErrBadArgument = 0x80040001u;
// The host's allocator gave no memory. Start (receive buffer, body copy,
// protocol client); DllGetInterface, QueryInterface, DllGetClassInfo.
constexpr StatusCode ErrOutOfMemory = 0x80040002u;
// DllCanUnloadNow: an interface object, an instance before its DestroyHook
// or a worker thread of the module still exists.
constexpr StatusCode ErrObjectsAlive = 0x80040003u;
// DllGetInterface (and so the outer object's QueryInterface): the class has
// no such interface.
constexpr StatusCode ErrNoInterface = 0x80040004u;
// DllGetClassForm: no such class. DllGetClassObject: always.
constexpr StatusCode ErrNoClass = 0x80040005u;
// IZebInetFtp: Upload or ChangeDirectory before Open made the FTP client.
constexpr StatusCode ErrNoFtpClient = 0x80040014u;
// The operations of the factory's interfaces that the module does not have.
constexpr StatusCode ErrNotSupported = 0x800407D0u;
// Completion: the FTP server answered a download it had accepted with an
// error reply (400 to 599) instead of opening the data connection.
constexpr StatusCode ErrFtpErrorReply = 0x80041031u;
// Completion: the connection failed (refused, timed out; for HTTP also a host
// name that does not resolve), or the FTP server refused with 420 or 520.
constexpr StatusCode ErrConnectFailed = 0x80041032u;
// Completion: the request or the FTP login failed in another way: the
// request could not be sent, the connection ended before the body was whole
// (shorter than its Content-Length, broken chunks), an FTP transfer the
// server did not confirm.
constexpr StatusCode ErrRequestFailed = 0x80041038u;
// Completion: no reply within the wait time-out: no HTTP status line and
// header block, no FTP reply.
constexpr StatusCode ErrNoReply = 0x8004103Au;
// Completion: the FTP server refused the login (530).
constexpr StatusCode ErrLoginRefused = 0x8004103Du;
// Start: the URL does not parse or its scheme is not served (Get: http and
// ftp; Post: http). Also ParseURL. Completion: FTP credentials or a proxy
// request that no command line can carry.
constexpr StatusCode ErrUnsupportedUrl = 0x8004103Fu;
// IZebInetIdle::EnableIdleNotification on an object not in host-idle delivery.
constexpr StatusCode ErrNotIdleMode = 0x80041040u;
// Start: a transfer was started on this object and Abort has not been called
// since (an object stays busy after its completion). IZebInetFtp: a download
// runs on the object.
constexpr StatusCode ErrBusy = 0x80041042u;
// Completion: the worker thread could not be made. CreateHook of CZebQuillo
// and the factory's CreateTransfer: Windows Sockets did not start.
constexpr StatusCode ErrStartFailed = 0x80041043u;
// CreateHook of CZebQuillo and CreateTransfer: the Windows Sockets library
// was not bound. Completion: no socket was made, or an FTP host name did
// not resolve.
constexpr StatusCode ErrNoNetwork = 0x80041044u;
// Completion: the HTTP status was not 200 (GetStatusText has the line), or
// the FTP server did not accept the download's commands (TYPE, PORT, RETR,
// LIST).
constexpr StatusCode ErrBadResponse = 0x80041045u;
// Completion: an HTTP response head (status line and header lines) larger
// than the transfer's receive buffer of 32768 bytes.
constexpr StatusCode ErrHeadTooLarge = 0x80041046u;
// Completion of an https transfer: the server's certificate chain is not
// trusted (unknown issuer, self-signed, expired or not yet valid);
// GetStatusText says why.
constexpr StatusCode ErrTlsUntrusted = 0x80041047u;
// Completion of an https transfer: the certificate names another host.
constexpr StatusCode ErrTlsWrongName = 0x80041048u;
// Completion of an https transfer: no TLS session could be agreed (protocol,
// cipher, or the peer does not speak TLS).
constexpr StatusCode ErrTlsHandshake = 0x80041049u;
// Completion of an https transfer: the connection ended without TLS's own
// end (close_notify), so the body may be cut.
constexpr StatusCode ErrTlsCut = 0x8004104Au;
// IZebInetFtp Open and Upload: stopped by the caller's progress callback.
constexpr StatusCode ErrStopped = 0x80045208u;

// A class or interface identifier: a 32-bit number, two 16-bit numbers and
// eight bytes, in memory exactly as the registry form is usually held.
struct ZebId {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(ZebId) == 16, "identifiers are 16 bytes");

namespace detail {
// Not constexpr: reaching it in a constant expression fails the build.
inline std::uint32_t InvalidIdentifierText() { return 0; }
constexpr int HexValue(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}
// Reads `digits` hex digits at `pos`; a malformed text makes the constant
// expression ill-formed, so a typo in an identifier fails the build.
constexpr std::uint32_t HexField(const char* text, int pos, int digits) {
    std::uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexValue(text[pos + i]);
        if (d < 0) return InvalidIdentifierText();
        value = value * 16u + static_cast<std::uint32_t>(d);
    }
    return value;
}
}  // namespace detail

// Parses the registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
constexpr ZebId ParseZebId(const char (&text)[39]) {
    if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
        text[24] != '-' || text[37] != '}')
        detail::InvalidIdentifierText();
    ZebId id{};
    id.data1 = detail::HexField(text, 1, 8);
    id.data2 = static_cast<std::uint16_t>(detail::HexField(text, 10, 4));
    id.data3 = static_cast<std::uint16_t>(detail::HexField(text, 15, 4));
    id.data4[0] = static_cast<std::uint8_t>(detail::HexField(text, 20, 2));
    id.data4[1] = static_cast<std::uint8_t>(detail::HexField(text, 22, 2));
    for (int i = 0; i < 6; ++i)
        id.data4[2 + i] = static_cast<std::uint8_t>(detail::HexField(text, 25 + 2 * i, 2));
    return id;
}

constexpr bool SameId(const ZebId& a, const ZebId& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}
constexpr bool operator==(const ZebId& a, const ZebId& b) { return SameId(a, b); }
constexpr bool operator!=(const ZebId& a, const ZebId& b) { return !SameId(a, b); }

// Classes of the module.
constexpr ZebId CLSID_CZebQuillo = ParseZebId("{A7BC0117-0B36-11D0-B8ED-0020AF233A70}");
constexpr ZebId CLSID_CZebQuilloRegister = ParseZebId("{A7BC011D-0B36-11D0-B8ED-0020AF233A70}");
constexpr ZebId CLSID_CInetFactory = ParseZebId("{D9EA9F86-406C-11D0-ADF8-08000701C9E7}");

// Interfaces of the module.
constexpr ZebId IID_IZebQuillo = ParseZebId("{5C1DEF60-332E-11D2-8FC6-006097414E5C}");
constexpr ZebId IID_IZebNotificationClient = ParseZebId("{E58EE2CC-3D86-11D0-90AC-00059A80E82F}");
constexpr ZebId IID_IZebInetIdle = ParseZebId("{B22D3324-C88C-11D0-A3D0-00A0246E22B3}");
constexpr ZebId IID_IZebInetFtp = ParseZebId("{B22D3324-C88C-11D0-A3D0-00B0236E22B3}");
constexpr ZebId IID_IZebRegister = ParseZebId("{AC3E7803-0002-8FE5-0000-080007160DC3}");
constexpr ZebId IID_IZebBrowserServices = ParseZebId("{EFBE640B-7CAC-11D1-AA4A-00A0C9091428}");
constexpr ZebId IID_IZebBrowserServices_V1 = ParseZebId("{3886350E-72E1-11D0-BB93-000502E4AEEF}");
// The standard class-factory interface, named by each class's own record
// in the class-information table. <windows.h> declares a global of the same
// name and value (a GUID): beside it, with `using namespace quillo`, write
// quillo::IID_IClassFactory.
constexpr ZebId IID_IClassFactory = ParseZebId("{00000001-0000-0000-C000-000000000046}");

// Host services.
constexpr ZebId IID_IZebHostInfo = ParseZebId("{73D73CFA-54E9-11CF-967F-080007EF5449}");
constexpr ZebId IID_IZebNotificationService = ParseZebId("{CA015FDA-3D86-11D0-8125-00059A80E82F}");
// The host's idle notification.
constexpr ZebId NOTIFY_Idle = ParseZebId("{AF37A967-0021-7E26-0000-080007F78FBF}");

// The version word every class and interface is described with.
constexpr std::uint32_t ZebVersionWord = 0x080501C0u;

}  // namespace quillo
