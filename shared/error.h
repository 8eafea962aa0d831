// The one error type that crosses the contract boundary, and the value type of a field.
//
// Every failing engine or run-time operation throws parvex::Error, carrying a 32-bit number
// (never 0) and a description that says what failed and on which object. The engine's numbers
// and the run time's numbers are listed once each, in their own tables; both are below 32768 so
// they also fit the data control's 16-bit error argument.
//
// A description may end in a part that costs something to find out (who holds a refused lock,
// which a database server is asked for): such an error is made with the rest of its text and a
// function that gives that part, called once, the first time the description is read, by
// whichever copy of the error reads it. A caller that only looks at the number, as a program
// that simply tries again does, never pays for it. Copies share the text. The function runs on
// the thread that reads first, so an engine error is read on the thread that uses the engine
// object it came from (as everything of that object is); a plain error may be read anywhere.
//
// A parvex::Value is text (UTF-8, counted in characters, i.e. code points) or Null. Null is not
// the empty text. Values are plain data: safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace parvex {

using Value = std::optional<std::string>;
inline constexpr std::nullopt_t Null = std::nullopt;

class Error : public std::exception {
 public:
  Error(int32_t number, std::string description)
      : number_(number), text_(std::make_shared<Text>(std::move(description))) {}
  // The description is `description` followed by what finish returns (finish must not throw).
  Error(int32_t number, std::string description, std::function<std::string()> finish)
      : number_(number), text_(std::make_shared<Text>(std::move(description), std::move(finish))) {}

  int32_t Number() const noexcept { return number_; }
  const std::string& Description() const noexcept { return text_->Get(); }
  const char* what() const noexcept override { return Description().c_str(); }

 private:
  struct Text {
    explicit Text(std::string d, std::function<std::string()> f = nullptr)
        : description(std::move(d)), finish(std::move(f)), lazy(static_cast<bool>(finish)) {}
    const std::string& Get() noexcept {
      if (lazy) {
        std::call_once(once, [this]() noexcept {
          try {
            description += finish();
          } catch (...) {
            // The part that could not be found out stays out; the rest still says what failed.
          }
          finish = nullptr;
        });
      }
      return description;
    }
    std::string description;
    std::function<std::string()> finish;
    const bool lazy;
    std::once_flag once;
  };

  int32_t number_;
  std::shared_ptr<Text> text_;
};

}  // namespace parvex
