#include "support/standin_handle.hpp"

#include <stdexcept>
#include <utility>

#include "support/vector_standin/vector_standin.hpp"

namespace kestro::testing_support {

struct StandinHandle::Impl {
  std::unique_ptr<VectorStandin> standin;
};

StandinHandle::StandinHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StandinHandle::~StandinHandle() = default;

std::unique_ptr<StandinHandle> StandinHandle::start() {
  auto standin = VectorStandin::start();
  if (!standin) throw std::runtime_error(standin.error());
  auto impl = std::make_unique<Impl>();
  impl->standin = std::move(*standin);
  // The constructor is private and make_unique cannot reach it, so the handle is built with new
  // inside the member.
  return std::unique_ptr<StandinHandle>(new StandinHandle(std::move(impl)));
}

std::string StandinHandle::url() const { return impl_->standin->url(); }

void StandinHandle::set_down(bool down) {
  std::optional<VectorFault> fault;
  // Going down sets a standing outage fault with code Unavailable; going up clears it with
  // nullopt. Stored points are not touched either way.
  if (down) fault = VectorFault::failure(infra::GrpcCode::Unavailable, "stand-in down");
  impl_->standin->set_outage(std::move(fault));
}

std::optional<std::size_t> StandinHandle::point_count(const std::string& collection) const {
  return impl_->standin->point_count(collection);
}

}  // namespace kestro::testing_support
