// A time's text formatted with strftime at most once a second: log lines and
// the Date header ask for it on every request, and localtime_r takes the
// time zone's lock. Keep one per thread and format:
//
//   thread_local base::SecondStamp stamp("%Y/%m/%d %H:%M:%S", base::SecondStamp::kLocal);
//   out += stamp.For(std::time(nullptr));
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace base {

class SecondStamp {
 public:
  enum Zone { kLocal, kUtc };

  SecondStamp(const char* format, Zone zone) : format_(format), zone_(zone) {}

  // The text for `t`; valid until the next call.
  std::string_view For(std::time_t t) {
    if (t != second_ || length_ == 0) {
      std::tm tm{};
      if (zone_ == kUtc) {
        gmtime_r(&t, &tm);
      } else {
        localtime_r(&t, &tm);
      }
      length_ = std::strftime(text_, sizeof text_, format_, &tm);
      second_ = t;
    }
    return {text_, length_};
  }

 private:
  const char* format_;
  Zone zone_;
  std::time_t second_ = -1;
  char text_[64];
  std::size_t length_ = 0;
};

}  // namespace base
