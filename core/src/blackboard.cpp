#include "norvane/blackboard.hpp"

#include "norvane/str_view.hpp"

#include <bit>

namespace norvane {

BlackboardRef BlackboardRef::make(BlackboardRef parent, bool autoremap) {
    py::Ref owner = py::Ref::steal(nb::cast(Blackboard(std::move(parent), autoremap)).release().ptr());
    return of(owner);
}

BlackboardRef BlackboardRef::of(nb::handle owner) {
    BlackboardRef ref;
    ref.ptr_ = &nb::cast<Blackboard &>(owner);
    ref.owner_ = py::Ref::borrow(owner);
    return ref;
}

Blackboard &Blackboard::root() {
    Blackboard *bb = this;
    while (bb->parent_) bb = &*bb->parent_;
    return *bb;
}

namespace {

// A step from a scope to its parent, in the units of walk_cost().
constexpr std::size_t kScopeStepCost = 32;

// False, leaving it as it is, when `budget` cannot pay `cost`.
bool pay(std::size_t &budget, std::size_t cost) {
    if (cost > budget) return false;
    budget -= cost;
    return true;
}

}  // namespace

// What looking `key` up in this scope's two maps may cost: each compares
// it, byte by byte, with about log2(size) keys. A document chooses the keys,
// the maps and how many scopes a walk passes, so the cost is counted that
// way rather than assumed small.
std::size_t Blackboard::walk_cost(std::string_view key) const {
    return (key.size() + 64) * (1 + std::bit_width(remaps_.size()) + std::bit_width(entries_.size()));
}

// Both lookups walk scopes in a loop, never by recursion: a key is user
// input, and one made of thousands of '@' must not cost native stack.
// Every step either strips an '@' or moves to the parent scope, so the walk
// ends. `create` decides whether a missing entry is made where it belongs.
std::shared_ptr<Slot> Blackboard::lookup(std::string_view key, bool create, std::size_t *budget) const {
    const Blackboard *bb = this;
    for (;;) {
        if (!key.empty() && key.front() == '@') {
            while (!key.empty() && key.front() == '@') key.remove_prefix(1);
            // Up to the root one scope at a time, each step paid for.
            for (; bb->parent_; bb = &*bb->parent_)
                if (budget && !pay(*budget, kScopeStepCost)) return nullptr;
            continue;
        }
        // The scope asked is free: any tree pays that much once per port,
        // so only the scopes a key is carried up through are counted.
        if (budget && bb != this && !pay(*budget, bb->walk_cost(key))) return nullptr;
        if (auto r = bb->remaps_.find(key); r != bb->remaps_.end()) {
            key = r->second;
            bb = &*bb->parent_;
            continue;
        }
        if (auto e = bb->entries_.find(key); e != bb->entries_.end()) return e->second;
        if (bb->autoremap_ && bb->parent_) {
            bb = &*bb->parent_;
            continue;
        }
        if (!create) return nullptr;
        auto slot = std::make_shared<Slot>();
        const_cast<Blackboard *>(bb)->entries_.emplace(std::string(key), slot);
        return slot;
    }
}

std::shared_ptr<Slot> Blackboard::resolve(std::string_view key) { return lookup(key, true); }

std::shared_ptr<Slot> Blackboard::resolve(std::string_view key, std::size_t &budget) { return lookup(key, true, &budget); }

std::shared_ptr<Slot> Blackboard::find(std::string_view key) const { return lookup(key, false); }

py::Ref Blackboard::get(std::string_view key) const {
    std::shared_ptr<Slot> slot = find(key);
    if (!slot || !slot->value.is_valid()) {
        py::Ref k = py::text(key);
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw nb::python_error();
    }
    return slot->value;
}

Slot *Blackboard::slot_of(PyObject *key, bool create) {
    if (key == last_key_.ptr()) return last_slot_.get();
    auto name = str_view(key);
    if (!name) return nullptr;
    std::shared_ptr<Slot> slot = create ? resolve(*name) : find(*name);
    if (!slot) return nullptr;
    last_slot_ = slot;
    last_key_ = py::Ref::borrow(key);
    return slot.get();
}

void Blackboard::add_remap(std::string inner_key, std::string outer_key) {
    remaps_.insert_or_assign(std::move(inner_key), std::move(outer_key));
}

void Blackboard::set_local(std::string_view key, nb::handle value) {
    auto e = entries_.find(key);
    if (e == entries_.end()) e = entries_.emplace(std::string(key), std::make_shared<Slot>()).first;
    e->second->assign(value);
}

std::vector<std::pair<std::string, py::Ref>> Blackboard::snapshot() const {
    std::vector<std::pair<std::string, py::Ref>> out;
    out.reserve(entries_.size());
    for (const auto &[key, slot] : entries_)
        if (slot->value.is_valid()) out.emplace_back(key, slot->value);
    return out;
}

int Blackboard::traverse(visitproc visit, void *arg) const {
    Py_VISIT(parent_.object().ptr());
    for (const auto &entry : entries_) Py_VISIT(entry.second->value.ptr());
    return 0;
}

void Blackboard::clear() {
    // Released only after the walk: a released value may run code that adds
    // entries to this very scope.
    std::vector<py::Ref> released;
    released.reserve(entries_.size());
    for (auto &entry : entries_)
        if (entry.second->value.is_valid()) released.push_back(std::move(entry.second->value));
}

}  // namespace norvane
