#include "app/linux_webview/page_link.h"

#include <utility>

namespace webview {

QueuedPageLink::QueuedPageLink(MainQueue& queue, Deliver deliver) : queue_(queue), deliver_(std::move(deliver)) {}

void QueuedPageLink::send(PageEvent event) {
  // The queue job keeps the link alive; close() on the main thread decides
  // whether the page still exists when the job runs.
  queue_.run_or_push([self = shared_from_this(), event = std::move(event)]() mutable {
    if (self->deliver_) self->deliver_(std::move(event));
  });
}

void QueuedPageLink::close() { deliver_ = nullptr; }

void DocumentLink::send(PageEvent event) {
  std::visit([this](auto& e) { e.document = document_; }, event);
  view_->send(std::move(event));
}

}  // namespace webview
