/*
 * Builds the texts of the platform layer's failures and throws them. The Throw functions take a
 * fixed text from msg, fill in a file name or add a second line where they are given one, and
 * leave the closing dot to AddMessageDot.
 */
#include "platform/sysutils/Exceptions.h"

std::string FormatMessage(std::string_view pattern, std::string_view arg) {
  std::string out(pattern);
  auto pos = out.find("%s");
  // "%d" is looked for only when the pattern has no "%s"; with neither, the pattern comes back
  // unchanged and arg is dropped.
  if (pos == std::string::npos) pos = out.find("%d");
  if (pos != std::string::npos) out.replace(pos, 2, arg);
  return out;
}

std::string FormatMessage(std::string_view pattern, int code, std::string_view text) {
  std::string out(pattern);
  auto pos = out.find("%d");
  if (pos != std::string::npos) out.replace(pos, 2, std::to_string(code));
  // The text goes in last, so a "%d" or "%s" inside it is never taken for a placeholder.
  pos = out.find("%s");
  if (pos != std::string::npos) out.replace(pos, 2, text);
  return out;
}

std::string AddMessageDot(std::string_view message) {
  std::string out(message);
  if (!out.empty()) {
    // A multi-byte character always counts as above "."; so does any ASCII
    // character past it.
    const auto last = static_cast<unsigned char>(out.back());
    // "." is 0x2E, so "!" (0x21) gets no dot and "?" (0x3F) does. Without the unsigned cast, bytes
    // from 0x80 up would be negative where char is signed.
    if (last >= 0x80 || last > '.') out += '.';
  }
  return out;
}

std::string OutOfMemoryMessage() { return FormatMessage(msg::Win32Error, 8, msg::OutOfMemoryText); }

void ThrowOutOfMemory() { throw EOutOfResources(OutOfMemoryMessage()); }

void ThrowInvalidBitmap() { throw EInvalidGraphic(std::string(msg::InvalidBitmap)); }

void ThrowReadError() { throw EReadError(std::string(msg::ReadError)); }

void ThrowWriteError() { throw EWriteError(std::string(msg::WriteError)); }

void ThrowReadError(std::string_view reason) {
  throw EReadError(std::string(msg::ReadError) + '\n' + std::string(reason));
}

void ThrowWriteError(std::string_view reason) {
  throw EWriteError(std::string(msg::WriteError) + '\n' + std::string(reason));
}

void ThrowOpenError(const std::string& fileName) { throw EFOpenError(FormatMessage(msg::FOpenError, fileName)); }

void ThrowCreateError(const std::string& fileName) {
  throw EFCreateError(FormatMessage(msg::FCreateError, fileName));
}
