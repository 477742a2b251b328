#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "norvane/python_action.hpp"
#include "norvane/script.hpp"
#include "norvane/tree.hpp"

namespace norvane {

namespace nb = nanobind;

using ActionTable = std::map<std::string, std::shared_ptr<const ActionRegistration>, std::less<>>;

// Builds a tree from a document; raises DocumentError for a bad document.
// Works on its own copies of the action table and the enums, so functors
// and constructors run during the build may register either freely.
std::unique_ptr<Tree> build_tree(std::string_view xml_text, ActionTable actions, ScriptEnums enums = {});

// norvane.core.BehaviorTreeFactory.
class Factory {
public:
    void register_action(std::shared_ptr<const ActionRegistration> reg);
    // Names an integer constant for the scripts of the trees built from now
    // on; a name given again takes the new value.
    void register_enum(std::string_view name, long long value) { enums_.insert_or_assign(std::string(name), value); }
    std::unique_ptr<Tree> create_tree(std::string_view xml_text) const { return build_tree(xml_text, actions_, enums_); }

    // Cyclic collector support: the functors and classes of the
    // registrations only this factory holds. A registration also held
    // elsewhere (by a build in progress) is not reported; its references
    // then simply count as reachable until the build ends.
    int traverse(visitproc visit, void *arg) const;
    // Forgets every registration.
    void clear();

private:
    ActionTable actions_;
    ScriptEnums enums_;
};

}  // namespace norvane
