// The batch's side of the XLA handle (xla.cpp): enrolling, closing, and the
// reset and step that the handlers call on XLA's threads, without the
// interpreter lock, under the batch's own lock.
#include <mutex>
#include <utility>

#include "batch.hpp"
#include "values.hpp"

namespace gapbird::binding {

std::uint32_t py_batch::xla_id(nb::object wait_for_jitted) {
  if (closed_) refuse_value("xla: the env is closed; make a new env and call its xla()");
  if (batch_->settings().autoreset_mode != env::autoreset::next_step) {
    refuse_value(
        "xla: the handle steps games under next-step autoreset; make the env with "
        "autoreset_mode=AutoresetMode.NEXT_STEP (the default)");
  }
  if (xla_id_ == 0) xla_id_ = xla::enrol(*this);
  lock_.wait_for_jitted(std::move(wait_for_jitted));
  return xla_id_;
}

void py_batch::close() {
  lock_.wait_for_jitted_work();  // what the program dispatched before the close runs first
  withdraw();
  closed_ = true;
}

void py_batch::withdraw() {
  if (xla_id_ != 0) {
    // A call in flight on XLA's threads ends first.
    unlocked("close", [&] { xla::withdraw(std::exchange(xla_id_, 0)); });
  }
}

void py_batch::reset_for_xla(std::span<const std::uint8_t> mask,
                             std::span<const std::uint64_t> seeds,
                             std::span<const std::uint8_t> seeded, const env::outputs& out) {
  const std::unique_lock<std::mutex> held = lock_.acquire();
  bool every_game = true;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) {
      every_game = false;
    } else if (seeds.empty()) {
      start_game(*batch_, int(i), last_starts_[i], out);
    } else {
      last_starts_[i] = seeded[i] ? game_start(seeds[i]) : game_start();
      start_game(*batch_, int(i), last_starts_[i], out);
    }
  }
  if (!every_game) batch_->observe(out);  // the games left as they are: their worlds as they stand
}

void py_batch::step_for_xla(std::span<const std::uint8_t> actions, const env::outputs& out,
                            std::span<float> scores, std::span<std::int32_t> ticks) {
  const std::unique_lock<std::mutex> held = lock_.acquire();
  batch_->step(actions, out);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const bool ended = out.terminated[i] || out.truncated[i];
    scores[i] = ended ? float(batch_->final_score(int(i)).to_double()) : 0.0f;
    ticks[i] = ended ? std::int32_t(batch_->final_ticks(int(i))) : 0;
  }
}

}  // namespace gapbird::binding
