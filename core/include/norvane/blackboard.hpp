#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvane/python_edges.hpp"

namespace norvane {

namespace nb = nanobind;

// One blackboard entry. Slots are never removed, so nodes resolve the slot of
// each remapped port once, at build time; an empty `value` means "no entry".
struct Slot {
    py::Ref value;
    // How many times the entry has been written: every write, from any
    // caller, goes through assign(). The nodes that wait for an entry to be
    // written compare it with what they saw; nothing else reads it.
    std::uint64_t writes = 0;

    // Replaces the value; the old one is released only after the slot holds
    // the new one, because releasing may run arbitrary Python code.
    void assign(nb::handle v) {
        ++writes;
        value = py::Ref::borrow(v);
    }
    // Removes the entry, which is no write.
    void erase() { py::Ref released = std::move(value); }
};

class Blackboard;

// A counted reference to a blackboard scope. Every scope lives inside its
// own Python object (norvane.core.BTreeData), so whoever keeps a scope alive
// does it through a Python reference the cyclic collector can follow.
class BlackboardRef {
public:
    BlackboardRef() = default;
    // A new, empty scope (a root scope when `parent` is empty).
    static BlackboardRef make(BlackboardRef parent, bool autoremap);
    // The scope inside `owner`, which must be a BTreeData.
    static BlackboardRef of(nb::handle owner);

    Blackboard *operator->() const { return ptr_; }
    Blackboard &operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    nb::handle object() const { return owner_; }

private:
    py::Ref owner_;
    Blackboard *ptr_ = nullptr;
};

// A scope of entries. The root blackboard belongs to the main tree; each
// SubTree gets a child scope that forwards remapped keys (and, with
// _autoremap, every key it does not hold itself) to its parent. Its maps are
// guarded by the GIL alone, which the core releases only where no map is
// being changed: see the rule in norvane/threading.hpp.
class Blackboard {
public:
    explicit Blackboard(BlackboardRef parent = {}, bool autoremap = false)
        : parent_(std::move(parent)), autoremap_(autoremap) {}

    // The slot a key denotes in this scope, created where it belongs if needed.
    // A key starting with '@' always denotes the root scope.
    std::shared_ptr<Slot> resolve(std::string_view key);
    // resolve() for a tree being built, which pays out of `budget` for each
    // scope above this one that the walk passes (see walk_cost()); nullptr,
    // with nothing made, once the budget cannot pay for the next scope.
    std::shared_ptr<Slot> resolve(std::string_view key, std::size_t &budget);
    // The same lookup without creating anything; nullptr if nothing is there.
    std::shared_ptr<Slot> find(std::string_view key) const;
    // The value of the entry find() finds, or KeyError naming `key`: the
    // read behind every Python call that gets one entry by key.
    py::Ref get(std::string_view key) const;

    // resolve() (with `create`) or find() of a key given as an exact Python
    // str, for the methods called with the same few constant names over and
    // over. The last str asked for is kept with its slot: a key never changes
    // slot, so the shortcut never goes stale. nullptr when nothing is there,
    // or when the str cannot be read (no exception is left set).
    Slot *slot_of(PyObject *key, bool create);

    void add_remap(std::string inner_key, std::string outer_key);
    // Sets a local entry (SubTree literal ports).
    void set_local(std::string_view key, nb::handle value);

    // Present entries of this scope only, in key order. A snapshot: building
    // Python objects from it may run arbitrary code, so no iterator survives.
    std::vector<std::pair<std::string, py::Ref>> snapshot() const;

    Blackboard &root();

    // Cyclic collector support. Each entry's value is held by this scope
    // alone (a slot lives in exactly one scope), so it is reported here once.
    int traverse(visitproc visit, void *arg) const;
    // Empties every entry but keeps the slots, which nodes point at.
    void clear();

private:
    std::shared_ptr<Slot> lookup(std::string_view key, bool create, std::size_t *budget = nullptr) const;
    std::size_t walk_cost(std::string_view key) const;

    BlackboardRef parent_;
    bool autoremap_;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> entries_;
    std::map<std::string, std::string, std::less<>> remaps_;
    py::Ref last_key_;
    std::shared_ptr<Slot> last_slot_;
};

}  // namespace norvane
