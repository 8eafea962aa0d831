// The one error type that crosses the contract boundary, and the value type of a field.
//
// Every failing engine or run-time operation throws parvex::Error, carrying a 32-bit number
// (never 0) and a description that says what failed and on which object. The engine's numbers
// and the run time's numbers are listed once each, in their own tables; both are below 32768 so
// they also fit the data control's 16-bit error argument.
//
// A parvex::Value is text (UTF-8, counted in characters, i.e. code points) or Null. Null is not
// the empty text. Values are plain data: safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace parvex {

using Value = std::optional<std::string>;
inline constexpr std::nullopt_t Null = std::nullopt;

class Error : public std::exception {
 public:
  Error(int32_t number, std::string description)
      : number_(number), description_(std::move(description)) {}

  int32_t Number() const noexcept { return number_; }
  const std::string& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int32_t number_;
  std::string description_;
};

}  // namespace parvex
