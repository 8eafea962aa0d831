// Something a test binary starts at most once and keeps to its end (a lab, a server): the first
// Get starts it; every later Get gives the same one, or the same reason why there is none, or
// throws the same failure again (so a second test does not try, and fail, differently).
// Not thread-safe: tests call it from their one thread.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace parvex::testing {

template <class T>
class StartedOnce {
 public:
  // start: std::unique_ptr<T>(std::string* why_not), nullptr with why_not set where T cannot
  // be had here.
  template <class Start>
  T* Get(Start&& start, std::string* why_not) {
    if (!tried_) {
      tried_ = true;
      try {
        value_ = start(&reason_);
      } catch (const std::exception& e) {
        failure_ = e.what();
        throw;
      }
    } else if (!failure_.empty()) {
      throw std::runtime_error(failure_);
    }
    if (!value_ && why_not != nullptr) *why_not = reason_;
    return value_.get();
  }
  bool Tried() const { return tried_; }

 private:
  std::unique_ptr<T> value_;
  bool tried_ = false;
  std::string reason_, failure_;
};

}  // namespace parvex::testing
