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

}  // namespace norvane
