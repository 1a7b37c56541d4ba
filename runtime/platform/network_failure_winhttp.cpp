// WinHTTP's failures as the user reads them: one row per ERROR_WINHTTP_* code
// a user meets; a refused certificate is refined by the flags of the secure
// failure that WinHTTP reported while it connected.
#include <windows.h>

#include <winhttp.h>

#include <string>

#include "ai_runtime/platform/text.h"
#include "runtime/platform/network_failure.h"

namespace ai_runtime {
namespace {

// Appends the code and the closing full stop, so callers pass a reason without one: 12007 adds
// （WinHTTP 12007）。 to its text.
std::string with_code(const std::string& reason, long code) {
  return reason + "（WinHTTP " + std::to_string(code) + "）。";
}

// The system's text of `error`, from winhttp.dll for its own codes.
std::string system_text(DWORD error) {
  // FormatMessageW allocates this buffer itself and stores its address here, which is why the
  // address is passed cast to a string pointer; it must go back through LocalFree.
  wchar_t* buffer = nullptr;
  // No arguments are passed for inserts, so placeholders such as %1 have to stay in the text as
  // they are.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  // The module is searched before the system table, and only for codes in WinHTTP's own range. If
  // winhttp.dll is not loaded, the handle is null and the system table alone is asked.
  if (module && error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD length = FormatMessageW(flags, module, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length && buffer) text = tidy_system_message(wide_to_utf8(std::wstring_view(buffer, length)));
  if (buffer) LocalFree(buffer);
  // Covers both a code without a message and a message that tidying left empty, so the result is
  // never empty.
  if (text.empty()) text = "WinHTTP 错误 " + std::to_string(error);
  return text;
}

// The reason of a secure failure by its flags; empty when they name none.
std::string certificate_reason(unsigned long flags, const std::string& host) {
  // The order decides when several flags are set: a certificate both revoked and from an unknown
  // CA is reported as revoked. The catch-all INVALID_CERT comes last so that it does not hide a
  // more precise reason.
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "服务器证书已被吊销";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "服务器证书已过期或尚未生效";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "服务器证书与服务器名称 " + host + " 不符";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "服务器证书不受信任";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return "服务器证书不能用于此用途";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "服务器证书无效";
  return {};
}

}  // namespace

// Maps the code to a sentence, and sets the second value of the result to true only where the
// certificate itself is refused. The flags matter for ERROR_WINHTTP_SECURE_FAILURE alone; the more
// specific codes below carry their reason themselves.
NetworkFailureReason network_failure_reason(const LibraryFailure& failure) {
  const long code = failure.code;
  const auto flags = static_cast<unsigned long>(failure.certificate_detail);
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return {with_code("无法解析服务器地址：" + failure.host, code)};
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return {with_code("无法连接到服务器：连接被拒绝或无法到达", code)};
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return {with_code("网络连接中断：连接被重置", code)};
    case ERROR_WINHTTP_SECURE_FAILURE: {
      // Tested before the other flags, so it decides even when one of them is set too.
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
        // The revocation server could not be asked: another attempt may reach it.
        return {with_code("无法确认服务器证书是否已被吊销", code)};
      }
      std::string reason = certificate_reason(flags, failure.host);
      if (!reason.empty()) return {with_code(reason, code), true};
      // Reached only when no certificate flag matched: a channel error together with an expired
      // date has already been reported as the date.
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
        return {with_code("无法与服务器建立加密连接", code)};
      }
      // Without flags (Wine gives none) the failure is the certificate's.
      return {with_code("服务器证书不受信任", code), true};
    }
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return {with_code("服务器证书不受信任", code), true};
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return {with_code("服务器证书已过期或尚未生效", code), true};
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return {with_code("服务器证书与服务器名称 " + failure.host + " 不符", code), true};
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return {with_code("服务器证书已被吊销", code), true};
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return {with_code("服务器证书无效", code), true};
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return {with_code("服务器证书不能用于此用途", code), true};
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return {with_code("无法确认服务器证书是否已被吊销", code)};
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return {with_code("无法与服务器建立加密连接", code)};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return {with_code("服务器的回复无法识别", code)};
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return {with_code("服务器回复的头部过长，无法处理", code)};
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return {with_code("代理服务器设置无法使用", code)};
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return {with_code("无法与代理服务器建立加密连接", code)};
    default:
      // The library's own text wins, with invalid UTF-8 replaced; the system is asked only when
      // that text is empty. Unlike the other branches, this one does not go through with_code.
      return {"网络连接失败：" + (failure.library_text.empty() ? system_text(static_cast<DWORD>(code))
                                                               : utf8_replace_invalid(failure.library_text))};
  }
}

}  // namespace ai_runtime
