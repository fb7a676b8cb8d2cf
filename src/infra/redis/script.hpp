#pragma once

// A server-side Lua script with the SHA-1 digest it is invoked by. Copies share one text.

#include <memory>
#include <string>
#include <string_view>

namespace kestro::infra::redis {

class Script {
 public:
  explicit Script(std::string text);

  const std::string& text() const { return data_->text; }
  // 40 lower-case hexadecimal digits, as EVALSHA and SCRIPT EXISTS expect.
  const std::string& sha1() const { return data_->sha1; }

 private:
  struct Data {
    std::string text;
    std::string sha1;
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace kestro::infra::redis
