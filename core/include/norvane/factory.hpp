#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "norvane/python_action.hpp"
#include "norvane/tree.hpp"

namespace norvane {

namespace nb = nanobind;

using ActionTable = std::map<std::string, std::shared_ptr<const ActionRegistration>, std::less<>>;

// Builds a tree from a document; raises DocumentError for a bad document.
// Works on its own copy of the action table, so functors and constructors
// run during the build may register actions freely.
std::unique_ptr<Tree> build_tree(std::string_view xml_text, ActionTable actions);

// norvane.core.BehaviorTreeFactory.
class Factory {
public:
    void register_action(std::shared_ptr<const ActionRegistration> reg);
    std::unique_ptr<Tree> create_tree(std::string_view xml_text) const { return build_tree(xml_text, actions_); }

    // Cyclic collector support: the functors and classes of the
    // registrations only this factory holds. A registration also held
    // elsewhere (by a build in progress) is not reported; its references
    // then simply count as reachable until the build ends.
    int traverse(visitproc visit, void *arg) const;
    // Forgets every registration.
    void clear();

private:
    ActionTable actions_;
};

}  // namespace norvane
