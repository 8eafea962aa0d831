#include "platform/engine/server/server_kind.h"

#include "platform/engine/server/server_backend.h"

namespace parvex::engine::server {
namespace {

class Server : public backend::Kind {
 public:
  std::string_view Name() const override { return "server"; }
  std::string_view MappingForm() const override { return "a server URI"; }
  bool Claims(std::string_view target) const override {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
  }
  // Without its password and its parameters, which may carry one too
  // ("postgresql://parvex@dbhost:5432/parvex").
  std::string Shown(std::string_view target) const override {
    std::string shown(target.substr(0, target.find('?')));
    if (const std::optional<UserInfo> u = ReadUserInfo(shown); u && u->password) {
      shown.replace(u->begin, u->end - u->begin, u->user);
    }
    return shown;
  }
  std::string Root(std::string_view target) const override { return std::string(target); }
  // The text before this names the server by host, port and database; the URI never appears.
  std::string StandsFor(const backend::Location&) const override { return "a server"; }
  backend::Backend& Storage() const override { return ServerBackend(); }
};

}  // namespace

const backend::Kind& ServerKind() {
  static const Server kind;
  return kind;
}

std::optional<UserInfo> ReadUserInfo(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(uri.find_first_of("/?", start), uri.size());
  const std::string_view authority = uri.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  UserInfo u;
  u.begin = start;
  u.end = start + at;
  const std::string_view info = authority.substr(0, at);
  const std::size_t colon = info.find(':');
  u.user = std::string(info.substr(0, colon));
  if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
  return u;
}

}  // namespace parvex::engine::server
