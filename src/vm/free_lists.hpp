// Per-thread free lists of small memory blocks in size classes, for the objects a
// program makes and drops by the million (the arrays of lists and capsules, the texts of
// words): a collection frees a cycle's garbage at once, the next cycle makes as much
// again, and the general allocator serves that far slower than a list does.
//
// A thread keeps at most kMaxBytes in its lists; beyond, freed blocks go back to the
// allocator. Any thread may free a block another made: every block is an ordinary
// malloc'ed block of its class's size, and each list is touched only by its own thread.
// Built with AddressSanitizer the lists are bypassed, so that it sees every use of a
// freed block.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace vantorel {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecycleBlocks = false;
#else
inline constexpr bool kRecycleBlocks = true;
#endif

// `Tag` makes one set of lists per user.
template <typename Tag, std::size_t kClasses, std::size_t kMaxBytes>
class FreeLists {
 public:
  // A block of class `c` (of `bytes`, its class's size): from the list, or malloc'ed.
  static void* take(std::size_t c, std::size_t bytes) {
    if (kRecycleBlocks && c < kClasses) {
      Lists& l = lists_;
      if (Node* n = l.head[c]) {
        l.head[c] = n->next;
        l.bytes -= bytes;
        return n;
      }
    }
    void* mem = std::malloc(bytes);
    if (mem == nullptr) throw std::bad_alloc();
    return mem;
  }

  // Gives a block of class `c` back (to the list while there is room, else to malloc).
  static void give(void* block, std::size_t c, std::size_t bytes) {
    Lists& l = lists_;
    if (kRecycleBlocks && c < kClasses && !l.drained && l.bytes + bytes <= kMaxBytes) {
      if (!l.registered) {
        l.registered = true;
        drain_.armed = true;  // reaching the drain registers it: the thread's exit drains
      }
      auto* n = static_cast<Node*>(block);
      n->next = l.head[c];
      l.head[c] = n;
      l.bytes += bytes;
      return;
    }
    std::free(block);
  }

 private:
  struct Node {
    Node* next;
  };
  // Zero-initialised and trivially destructible, so reaching it costs no guard.
  // `drained` is set when the lists have been emptied at the thread's exit: blocks freed
  // later (by a destructor that runs after it) go straight back to the allocator.
  struct Lists {
    Node* head[kClasses];
    std::size_t bytes;
    bool registered;
    bool drained;
  };
  struct Drain {
    Drain() = default;
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    ~Drain() {
      for (Node*& head : lists_.head) {
        while (head != nullptr) std::free(std::exchange(head, head->next));
      }
      lists_.bytes = 0;
      lists_.drained = true;
    }
    bool armed = false;
  };
  static thread_local Lists lists_;
  static thread_local Drain drain_;
};

template <typename Tag, std::size_t kClasses, std::size_t kMaxBytes>
thread_local
    typename FreeLists<Tag, kClasses, kMaxBytes>::Lists FreeLists<Tag, kClasses, kMaxBytes>::lists_;
template <typename Tag, std::size_t kClasses, std::size_t kMaxBytes>
thread_local
    typename FreeLists<Tag, kClasses, kMaxBytes>::Drain FreeLists<Tag, kClasses, kMaxBytes>::drain_;

}  // namespace vantorel
