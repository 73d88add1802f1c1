// PointerList: the singly linked list behind every process-wide list (clients, notification
// windows, video devices, known cameras, preview windows). It owns its nodes, never its values:
// removing an entry frees the node only. Lookups by index walk from the head and give the empty
// value (null) out of range. Not thread-safe: every process-wide list is guarded by ServerLock.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

namespace vidane::core {

template <class T>
class PointerList {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*),
                "a PointerList holds pointer-sized values");

 public:
  PointerList() = default;
  PointerList(const PointerList&) = delete;
  PointerList& operator=(const PointerList&) = delete;
  ~PointerList() { Clear(); }

  std::int32_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }

  // Forgets every node without freeing (for a list whose nodes were taken over elsewhere).
  // Only meaningful on a freshly made list; here it is the same as Clear().
  void Reset() { Clear(); }

  void Append(T value) {
    auto node = std::make_unique<Node>(value);
    Node* raw = node.get();
    if (tail_) {
      tail_->next = std::move(node);
    } else {
      head_ = std::move(node);
    }
    tail_ = raw;
    ++count_;
  }

  // Value at a zero-based index, or the empty value when the index is out of range.
  T Get(std::int32_t index) const {
    if (index < 0 || index >= count_) return T{};
    const Node* n = head_.get();
    for (std::int32_t i = 0; i < index; ++i) n = n->next.get();
    return n->value;
  }

  // Position of the first node holding `value`, or -1.
  std::int32_t IndexOf(T value) const {
    std::int32_t i = 0;
    for (const Node* n = head_.get(); n; n = n->next.get(), ++i) {
      if (n->value == value) return i;
    }
    return -1;
  }

  bool Contains(T value) const { return IndexOf(value) >= 0; }

  void AppendAll(const PointerList& other) {
    // Appending a list to itself copies the values that were there when the call started.
    const std::int32_t n = other.count_;
    const Node* node = other.head_.get();
    for (std::int32_t i = 0; i < n; ++i, node = node->next.get()) Append(node->value);
  }

  // Removes the first node and returns its value; the empty value on an empty list.
  T RemoveFirst() {
    if (!head_) return T{};
    std::unique_ptr<Node> first = std::move(head_);
    head_ = std::move(first->next);
    if (!head_) tail_ = nullptr;
    --count_;
    return first->value;
  }

  // Removes the node at `index` and returns its value; the empty value when out of range.
  T RemoveAt(std::int32_t index) {
    if (index < 0 || index >= count_) return T{};
    if (index == 0) return RemoveFirst();
    Node* prev = head_.get();
    for (std::int32_t i = 1; i < index; ++i) prev = prev->next.get();
    std::unique_ptr<Node> victim = std::move(prev->next);
    prev->next = std::move(victim->next);
    if (tail_ == victim.get()) tail_ = prev;
    --count_;
    return victim->value;
  }

  // Removes the first node holding `value`; true when one was found.
  bool Remove(T value) {
    std::int32_t i = IndexOf(value);
    if (i < 0) return false;
    RemoveAt(i);
    return true;
  }

  void Clear() {
    while (head_) RemoveFirst();
    head_.reset();
    tail_ = nullptr;
    count_ = 0;
  }

  // Visits every value in order; `fn` must not change the list.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const Node* n = head_.get(); n; n = n->next.get()) fn(n->value);
  }

  // For checks of the list's shape.
  T Front() const { return head_ ? head_->value : T{}; }
  T Back() const { return tail_ ? tail_->value : T{}; }

 private:
  struct Node {
    explicit Node(T v) : value(v) {}
    std::unique_ptr<Node> next;
    T value;
  };

  std::unique_ptr<Node> head_;
  std::int32_t count_ = 0;
  Node* tail_ = nullptr;
};

}  // namespace vidane::core
