#include "link/forwarding_state.h"

#include <string>
#include <utility>

#include "link/forward.h"
#include "link/parking.h"
#include "sys/free_memory.h"

namespace vortlin {
namespace {

// Handles kept for the next requests; more are created when needed. They are
// not reset: prepare() sets every option a request may need again, which costs
// less than curl_easy_reset freeing them all.
constexpr std::size_t kMaxSpareHandles = 64;

}  // namespace

std::optional<BodyBudget::Reservation> reserveRequestBody(BodyBudget& budget, message& m) {
  BodyBudget::Reservation body(budget);
  if (body.resize(m.Body.size() + m.Body.size() / 4 * 3)) return body;
  std::string().swap(m.Body);
  return std::nullopt;
}

ForwardingLoop::State::State(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target,
                             std::chrono::milliseconds timeout, std::unique_ptr<TransferMulti> multi,
                             std::shared_ptr<TunnelObserver> observer, BodyBudget& budget)
    : tc(std::move(tc)),
      target(std::move(target)),
      timeout(timeout),
      multi(std::move(multi)),
      observer(std::move(observer)),
      budget(budget) {}

ForwardingLoop::State::~State() {
  // Handles left over are not in the multi handle any more.
  for (CURL* h : spare) curl_easy_cleanup(h);
}

void ForwardingLoop::State::process(message& m, std::optional<BodyBudget::Reservation> body) {
  auto reply = std::make_unique<ReplyTransfer>(std::move(m.RequestID), frameBuffers, budget);
  Result<LocalRequest> request = stopped ? fail(std::string(kConnectionClosing))
                                 : !body ? fail(budget.refuse())
                                         : buildLocalRequest(*target, m);
  if (observer) reply->noteRequest(std::move(m.Method), std::move(m.Path), request ? request->body.size() : 0);
  m = message{};  // the Base64 body is decoded: let it go before the transfer
  if (!request) {
    reply->refuse(request.error().message());
    ready.push_back(std::move(reply));
    return;
  }
  reply->request = std::move(*request);
  reply->keepRequestBody(std::move(*body));
  CURL* h = nullptr;
  if (!spare.empty()) {
    h = spare.back();
    spare.pop_back();
  } else {
    h = curl_easy_init();
  }
  if (h == nullptr) {
    reply->refuse(reply->errorText("cannot create an HTTP transfer"));
    ready.push_back(std::move(reply));
    return;
  }
  if (auto prepared = reply->prepare(h, reply->request, timeout, &origins); !prepared) {
    curl_easy_reset(h);  // it may point into this request
    recycle(h);
    reply->refuse(prepared.error().message());
    ready.push_back(std::move(reply));
    return;
  }
  if (const CURLMcode rc = multi->add(h); rc != CURLM_OK) {
    curl_easy_reset(h);  // it points into this request
    recycle(h);
    reply->refuse(reply->errorText(curl_multi_strerror(rc)));
    ready.push_back(std::move(reply));
    return;
  }
  reply.release();  // owned through the handle's private pointer until it is done
  ++inFlight;
}

void ForwardingLoop::State::collectFinished() {
  while (const auto ended = multi->nextEnded()) {
    CURL* h = ended->handle;
    char* priv = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
    std::unique_ptr<ReplyTransfer> reply(static_cast<ReplyTransfer*>(reinterpret_cast<LocalTransfer*>(priv)));
    --inFlight;
    reply->complete(reply->finish(h, ended->result));
    reply->dropRequestBody();
    recycle(h);
    ready.push_back(std::move(reply));
  }
}

void ForwardingLoop::State::retire(ReplyTransfer& reply, std::chrono::steady_clock::time_point written) {
  frameBuffers.give(reply.takeBuffer());
  if (observer) observer->relayed(reply.takeRecord(written));
}

void ForwardingLoop::State::recycle(CURL* h) {
  if (spare.size() >= kMaxSpareHandles) {
    curl_easy_cleanup(h);
    return;
  }
  spare.push_back(h);
}

void ForwardingLoop::State::releaseBuffers() {
  frameBuffers.release();
  readBuffer.reset();
  // A burst leaves up to kMaxSpareHandles handles of several KiB each, which
  // a parked tunnel would otherwise keep for as long as it is idle.
  for (CURL* h : spare) curl_easy_cleanup(h);
  spare.clear();
  // Hand the freed pages of the burst back to the system: the allocator
  // keeps them otherwise, and an idle agent should be small again.
  sys::returnFreeMemory();
}

void ForwardingLoop::State::stopForwarding() noexcept {
  bool handedBack = false;
  {
    std::lock_guard lock(mu);
    stopped = true;
    handedBack = parked;
  }
  Parking* parking = handedBack ? nullptr : Parking::shared();
  if (parking == nullptr) {
    // Handed back idle, nothing is left to answer. (Without a parking for
    // the window's timer, the window is not kept.)
    tc->conn().close();
    return;
  }
  multi->wake();
  try {
    parking->parkUntil(std::chrono::steady_clock::now() + kAnswerWindow, {}, [weak = self](bool) {
      if (auto state = weak.lock()) state->endWindow();
    });
  } catch (...) {
    tc->conn().close();  // out of memory: no window
  }
}

void ForwardingLoop::State::endWindow() noexcept {
  windowOver = true;
  tc->conn().close();
  multi->wake();
}

}  // namespace vortlin
