#include "norvane/factory.hpp"

namespace norvane {

void Factory::register_action(std::shared_ptr<const ActionRegistration> reg) {
    std::string id = reg->id;
    auto it = actions_.find(id);
    if (it == actions_.end()) {
        actions_.emplace(std::move(id), std::move(reg));
        return;
    }
    // Release the earlier registration only after the table is consistent.
    std::shared_ptr<const ActionRegistration> old = std::move(it->second);
    it->second = std::move(reg);
}

int Factory::traverse(visitproc visit, void *arg) const {
    for (const auto &[id, reg] : actions_) {
        if (reg.use_count() != 1) continue;
        Py_VISIT(reg->functor.ptr());
        Py_VISIT(reg->node_class.ptr());
        Py_VISIT(reg->halt.ptr());
        for (const py::Ref &value : reg->ports.defaults) Py_VISIT(value.ptr());
    }
    return 0;
}

void Factory::clear() {
    // Detached first: releasing a functor may run code that registers again.
    ActionTable released;
    released.swap(actions_);
}

}  // namespace norvane
