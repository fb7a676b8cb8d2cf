/*
 * Wraps nghttp2's session, callbacks and option handles in std::unique_ptr types whose deleters
 * call the matching nghttp2 free function, so each handle is released once when its owner goes
 * away, including on an early return.
 */
#pragma once

// Owners of nghttp2's C handles.

#include <memory>

#include <nghttp2/nghttp2.h>

namespace kestro::api::detail {

struct Nghttp2SessionDel {
  void operator()(nghttp2_session* s) const noexcept { nghttp2_session_del(s); }
};
struct Nghttp2CallbacksDel {
  void operator()(nghttp2_session_callbacks* c) const noexcept {
    nghttp2_session_callbacks_del(c);
  }
};
struct Nghttp2OptionDel {
  void operator()(nghttp2_option* o) const noexcept { nghttp2_option_del(o); }
};

using Nghttp2Session = std::unique_ptr<nghttp2_session, Nghttp2SessionDel>;
using Nghttp2Callbacks = std::unique_ptr<nghttp2_session_callbacks, Nghttp2CallbacksDel>;
using Nghttp2Option = std::unique_ptr<nghttp2_option, Nghttp2OptionDel>;

}  // namespace kestro::api::detail
