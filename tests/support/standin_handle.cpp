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
  return std::unique_ptr<StandinHandle>(new StandinHandle(std::move(impl)));
}

std::string StandinHandle::url() const { return impl_->standin->url(); }

}  // namespace kestro::testing_support
