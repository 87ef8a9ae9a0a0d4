#pragma once
// The failures the platform layer raises. Each exception's what() is the exact
// text the user sees (UTF-8); the top-level handlers (message box, CLI) add the
// closing "." by the rule in AddMessageDot.

#include <stdexcept>
#include <string>
#include <string_view>

namespace msg {
// Fixed texts, one place for all of them.
inline constexpr std::string_view FOpenError = "ファイル %s は開けません";
inline constexpr std::string_view FCreateError = "ファイル %s を作成できません";
inline constexpr std::string_view ReadError = "ストリームからの読み込みエラー";
inline constexpr std::string_view WriteError = "ストリームへの書き込みエラー";
inline constexpr std::string_view InvalidBitmap = "ビットマップイメージが不正です";
inline constexpr std::string_view Win32Error = "Win32 エラー。コード : %d.\n%s";
inline constexpr std::string_view OutOfMemoryText = "このコマンドを実行するのに十分な記憶域がありません。";
inline constexpr std::string_view InvalidInteger = "'%s' は整数ではありません";
inline constexpr std::string_view PropertyOutOfRange = "プロパティ %s の範囲を超えています";
}  // namespace msg

// Replaces the first "%s" (or "%d") in pattern with arg.
std::string FormatMessage(std::string_view pattern, std::string_view arg);
std::string FormatMessage(std::string_view pattern, int code, std::string_view text);

// The text a top-level handler shows: "." is appended unless the message is
// empty or ends in an ASCII character no greater than "." (space, "!" .. ".").
std::string AddMessageDot(std::string_view message);

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be opened or created; the text names the file.
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};
class EFCreateError : public Exception {
 public:
  using Exception::Exception;
};
// A stream ended early or refused a write.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};
class EWriteError : public Exception {
 public:
  using Exception::Exception;
};
// The bytes are not a bitmap this program reads.
class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};
// The system refused a resource; code 8 is "not enough memory".
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};
// A property was given a value outside its range.
class EPropertyError : public Exception {
 public:
  using Exception::Exception;
};

// The system's answer when memory is refused (code 8), whether a picture's
// pixels or any other allocation asked for it.
std::string OutOfMemoryMessage();
[[noreturn]] void ThrowOutOfMemory();
[[noreturn]] void ThrowInvalidBitmap();
[[noreturn]] void ThrowReadError();
[[noreturn]] void ThrowWriteError();
// The same failures with the system's reason on a second line.
[[noreturn]] void ThrowReadError(std::string_view reason);
[[noreturn]] void ThrowWriteError(std::string_view reason);
// "ファイル %s は開けません" and "ファイル %s を作成できません" naming the file.
[[noreturn]] void ThrowOpenError(const std::string& fileName);
[[noreturn]] void ThrowCreateError(const std::string& fileName);
