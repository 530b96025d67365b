/*
 * Runs arm jobs on one dedicated thread. submit wraps each job and a fresh ReplySlot in a
 * JobEnvelope, pushes it on the JobChannel, then blocks on the slot. The thread loop in
 * arm_worker_main takes envelopes in arrival order, runs each through run_arm_job and answers
 * through the envelope's ReplySender. Closing the handle closes only the sender side, so the
 * thread drains queued jobs before receive returns nothing. When the thread body ends, its Finish
 * guard closes the receiver, sets finished and signals PortRelease.
 */
#include "app/station/arm/arm_worker.h"

#include "base/thread.h"

namespace station {

void ReplySlot::put(ArmResult result) {
  std::lock_guard lock(mutex_);
  result_ = std::move(result);
  ready_.notify_all();
}

void ReplySlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

std::optional<ArmResult> ReplySlot::wait() {
  std::unique_lock lock(mutex_);
  // A slot closed without a result leaves result_ empty, so the move below yields nothing and
  // submit reports the worker as unavailable.
  ready_.wait(lock, [&] { return result_.has_value() || closed_; });
  return std::move(result_);
}

bool JobChannel::send(JobEnvelope envelope) {
  std::lock_guard lock(mutex_);
  // A false return destroys the envelope here, and its ReplySender destructor closes the slot.
  if (!receiver_open_) return false;
  queue_.push_back(std::move(envelope));
  changed_.notify_one();
  return true;
}

std::optional<JobEnvelope> JobChannel::receive() {
  std::unique_lock lock(mutex_);
  // The empty check comes after the wait, so jobs queued before close_sender still come out before
  // receive reports the end.
  changed_.wait(lock, [&] { return !queue_.empty() || !sender_open_; });
  if (queue_.empty()) return std::nullopt;
  JobEnvelope next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void JobChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_open_ = false;
  changed_.notify_all();
}

void JobChannel::close_receiver() {
  std::deque<JobEnvelope> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    // The envelopes are moved out under the lock, so their ReplySender destructors, which lock
    // each slot's own mutex, run only after this mutex is released.
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: each closes its reply slot.
}

SerialTransport arm_worker_main(JobChannel& jobs, SerialTransport transport, const StationClock& clock) {
  // A job that fails is answered with its error and does not end the loop; only a closed, drained
  // channel does.
  while (auto envelope = jobs.receive()) {
    envelope->reply.send(run_arm_job(transport, clock, envelope->job));
  }
  return transport;
}

std::expected<std::shared_ptr<ThreadArmWorker>, ArmError> start_arm_worker(
    SerialTransport transport, std::shared_ptr<const StationClock> clock) {
  // Built with new rather than make_shared because the constructor is private and reachable only
  // through the friend declaration.
  std::shared_ptr<ThreadArmWorker> worker(new ThreadArmWorker());
  auto shared = std::make_shared<ThreadArmWorker::Shared>();
  auto thread = base::spawn_named(
      "station-arm", [shared, clock, transport = std::make_shared<SerialTransport>(std::move(transport))](std::stop_token) {
        // Whatever ends this body, queued and later jobs must not wait on it.
        struct Finish {
          ThreadArmWorker::Shared& shared;
          // Runs on a normal return and during unwinding alike. The receiver closes first so no
          // job can be queued behind a dead thread, then is_running turns false, then PortRelease
          // waiters wake.
          ~Finish() {
            shared.jobs.close_receiver();
            shared.finished = true;
            // The transport is gone by now, whichever way the body ended.
            shared.release->mark_closed();
          }
        } finish{*shared};
        // The transport comes back when the channel closes; dropping it
        // closes the port and releases its lock.
        SerialTransport returned = arm_worker_main(shared->jobs, std::move(*transport), *clock);
        returned.close();
      });
  if (!thread) return std::unexpected(ArmError{arm_error::WorkerSpawnFailed{thread.error()}});
  // Kept apart from shared_ so port_release still answers after close() has emptied shared_.
  worker->release_ = shared->release;
  worker->shared_ = std::move(shared);
  worker->thread_ = std::move(*thread);
  return worker;
}

void PortRelease::mark_closed() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closed_cv_.notify_all();
}

bool PortRelease::wait_closed(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return closed_cv_.wait_for(lock, limit, [this] { return closed_; });
}

ThreadArmWorker::~ThreadArmWorker() {
  close();
  // Never joined: a running job finishes on its own time, and the handle may
  // be dropped by a thread that the worker is serving.
  if (thread_.joinable()) thread_.detach();
}

void ThreadArmWorker::close() {
  std::lock_guard lock(mutex_);
  // exchange empties shared_ under the lock, so a second close, or the destructor's call, does
  // nothing.
  if (shared_) std::exchange(shared_, nullptr)->jobs.close_sender();
}

bool ThreadArmWorker::is_running() const {
  std::lock_guard lock(mutex_);
  // Turns false as soon as close() runs, even while the thread is still finishing its last job.
  return shared_ && thread_.joinable() && !shared_->finished;
}

ArmResult ThreadArmWorker::submit(ArmJob job) {
  const std::string name(job_name(job));
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and used outside it, so a concurrent close cannot free the channel
    // while this submit sends and waits.
    shared = shared_;
  }
  const auto unavailable = [&](const char* reason) {
    return std::unexpected(ArmError{arm_error::WorkerUnavailable{name, reason}});
  };
  if (!shared) return unavailable("the worker thread is already closed");
  auto slot = std::make_shared<ReplySlot>();
  if (!shared->jobs.send(JobEnvelope{std::move(job), ReplySender(slot)})) {
    return unavailable("the worker thread has already exited");
  }
  // Waits with no time limit until the worker answers or the envelope is dropped unanswered.
  auto reply = slot->wait();
  if (!reply) return unavailable("the worker thread did not reply (it may have crashed)");
  return std::move(*reply);
}

}  // namespace station
