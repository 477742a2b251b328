// Every built-in node a document can name: how many children it takes, its
// integer parameters, and how it is made. The tree builder turns to it only
// for a name no registered action has taken.
#include "norvane/builtin_nodes.hpp"
#include "node_makers.hpp"

namespace norvane {

const BuiltinSpec *find_builtin(std::string_view element) {
    static const BuiltinSpec specs[] = {
        {"Sequence", 1, SIZE_MAX, {}, make_sequence},
        {"SequenceWithMemory", 1, SIZE_MAX, {}, make_sequence_with_memory},
        {"ReactiveSequence", 1, SIZE_MAX, {}, make_reactive_sequence},
        {"Fallback", 1, SIZE_MAX, {}, make_fallback},
        {"ReactiveFallback", 1, SIZE_MAX, {}, make_reactive_fallback},
        {"Parallel", 1, SIZE_MAX, {{"success_count", false}, {"failure_count", false}}, make_parallel},
        {"IfThenElse", 2, 3, {}, make_if_then_else},
        {"WhileDoElse", 2, 3, {}, make_while_do_else},
        {"Inverter", 1, 1, {}, make_inverter},
        {"ForceSuccess", 1, 1, {}, make_force_success},
        {"ForceFailure", 1, 1, {}, make_force_failure},
        {"Repeat", 1, 1, {{"num_cycles", true}}, make_repeat},
        {"RetryUntilSuccessful", 1, 1, {{"num_attempts", true}}, make_retry_until_successful},
        {"KeepRunningUntilFailure", 1, 1, {}, make_keep_running_until_failure},
        {"AlwaysSuccess", 0, 0, {}, make_always_success},
        {"AlwaysFailure", 0, 0, {}, make_always_failure},
    };
    for (const auto &s : specs)
        if (s.name == element) return &s;
    return nullptr;
}

}  // namespace norvane
