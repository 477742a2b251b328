#pragma once

// The callbacks a tree calls at every change of one of its nodes' statuses.
// The tree owns them; each of its nodes points here once the first observer
// is added (NodeContext::observers), so a tree nobody observes pays one
// test of a null pointer per status write.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

#include "norvane/python_edges.hpp"
#include "norvane/status.hpp"

namespace norvane {

namespace nb = nanobind;

// Re-entrancy: a callback may add or remove observers, its own included,
// and so may another thread while a callback runs (each call lets other
// threads have the GIL). A change is shown to the observers present when it
// happened that are still present when their turn comes; one added meanwhile
// sees the next change.
class StatusObservers {
public:
    // Refuses with TypeError a callback that cannot be called. Tokens count
    // up from 1 and are never used again in this tree.
    long long add(nb::handle callback);
    // False when `token` names no observer of this tree (never given, or
    // removed already).
    bool remove(long long token);
    bool empty() const { return live_ == 0; }

    // Calls each observer as callback(timestamp, node, previous, status),
    // timestamp on time.monotonic()'s clock. The first exception a callback
    // raises passes through, and the observers after it miss this change.
    void notify(nb::handle node, Status previous, Status status);

    // Cyclic collector support: the callbacks.
    int traverse(visitproc visit, void *arg) const;
    // Drops every observer.
    void clear();

private:
    struct Entry {
        long long token;
        py::Ref callback;  // empty once removed during a notification
    };
    // Drops the entries removed while a notification went through the list.
    void compact();

    std::vector<Entry> entries_;
    std::size_t live_ = 0;
    long long last_token_ = 0;
    // Notifications in progress (nested: a callback can change a status of
    // the tree, as a reset does). While any runs, removal only empties the
    // entry, so positions stay where the running walks expect them.
    int notifying_ = 0;
};

}  // namespace norvane
