#pragma once
// The arm worker: one thread, "station-arm", owns the serial transport and
// runs one ArmJob at a time; callers submit a job and block until its reply.
// Jobs queue without bound in arrival order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/station/arm/arm_error.h"
#include "app/station/arm/arm_job.h"
#include "app/station/arm/arm_operations.h"
#include "app/station/transport/serial_transport.h"

namespace station {

using ArmResult = std::expected<ArmReply, ArmError>;

// Signalled once a worker thread has closed its port. A station opened next
// on the same arm waits on it, so its open attempts are not spent on the
// previous worker's last move.
class PortRelease {
 public:
  void mark_closed();
  // True once the port is closed; false when the limit ran out first.
  bool wait_closed(std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

// The submit handle. Shared by the station, its walk thread and its
// calibration run.
class ArmWorker {
 public:
  virtual ~ArmWorker() = default;
  // Where the port's closing is announced; none for a worker without a port.
  virtual std::shared_ptr<PortRelease> port_release() const { return nullptr; }
  // Blocks until the worker replies. A worker that is gone answers
  // WorkerUnavailable.
  virtual ArmResult submit(ArmJob job) = 0;
  virtual bool is_running() const = 0;
};

// One job's reply slot (capacity 1). The worker side answers through a
// ReplySender; a sender dropped without answering closes the slot, so a
// submitter never waits for a reply that cannot come.
class ReplySlot {
 public:
  void put(ArmResult result);
  void close();
  // The reply, or nothing when the slot closed without one.
  std::optional<ArmResult> wait();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<ArmResult> result_;
  bool closed_ = false;
};

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&&) = default;
  ~ReplySender() {
    if (slot_) slot_->close();
  }
  // The submitter may have stopped waiting; the reply is then dropped.
  void send(ArmResult result) {
    if (slot_) std::exchange(slot_, nullptr)->put(std::move(result));
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct JobEnvelope {
  ArmJob job;
  ReplySender reply;
};

// The unbounded job channel. The handle is its only sender; the worker
// thread its only receiver.
class JobChannel {
 public:
  // False when the receiver is gone (the job is dropped, closing its slot).
  bool send(JobEnvelope envelope);
  // The next job, or nothing once the sender has closed and the queue is empty.
  std::optional<JobEnvelope> receive();
  void close_sender();
  // The worker is gone: queued jobs are dropped (their slots close).
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<JobEnvelope> queue_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

// Runs jobs until the job channel closes, then hands the transport back.
SerialTransport arm_worker_main(JobChannel& jobs, SerialTransport transport, const StationClock& clock);

// The handle of a started worker thread. Dropping it closes the channel and
// detaches the thread, which finishes a running job first and then closes
// the port.
class ThreadArmWorker final : public ArmWorker {
 public:
  ~ThreadArmWorker() override;
  ArmResult submit(ArmJob job) override;
  bool is_running() const override;
  std::shared_ptr<PortRelease> port_release() const override { return release_; }
  // Closes the job channel; the thread ends after its current job.
  void close();

 private:
  friend std::expected<std::shared_ptr<ThreadArmWorker>, ArmError> start_arm_worker(
      SerialTransport, std::shared_ptr<const StationClock>);
  struct Shared {
    JobChannel jobs;
    std::atomic<bool> finished{false};
    std::shared_ptr<PortRelease> release = std::make_shared<PortRelease>();
  };
  ThreadArmWorker() = default;

  mutable std::mutex mutex_;
  std::shared_ptr<Shared> shared_;  // empty once closed
  std::shared_ptr<PortRelease> release_;
  std::jthread thread_;
};

// Starts "station-arm" with the transport; WorkerSpawnFailed when the thread
// cannot start. The clock is shared with the thread, which may outlive the
// handle.
std::expected<std::shared_ptr<ThreadArmWorker>, ArmError> start_arm_worker(
    SerialTransport transport, std::shared_ptr<const StationClock> clock);

}  // namespace station
