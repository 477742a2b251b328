// Every built-in node a document can name: how many children it takes, its
// parameters, and how it is made. The tree builder turns to it only
// for a name no registered action has taken.
#include "norvane/builtin_nodes.hpp"
#include "node_makers.hpp"

namespace norvane {

namespace {

using K = ParamKind;

// A SwitchN's parameters: `variable` and `case_1` ... `case_N`, all required.
std::vector<BuiltinParam> switch_params(std::size_t cases) {
    // Six names cover the table's only callers, Switch2 through Switch6, which pass 2 to 6 cases;
    // `cases` must not exceed six.
    static constexpr std::string_view kCaseNames[] = {"case_1", "case_2", "case_3", "case_4", "case_5", "case_6"};
    // `variable` always comes first and the cases follow in order: switch_params(3) gives
    // variable, case_1, case_2, case_3. Each SwitchN entry in the table takes N + 1 children.
    std::vector<BuiltinParam> params{{"variable", true, K::Value}};
    for (std::size_t k = 0; k < cases; ++k) params.push_back({kCaseNames[k], true, K::Value});
    return params;
}

// The parameters of LoopInt, LoopDouble, LoopString and LoopBool.
std::vector<BuiltinParam> loop_params() {
    // Only `queue` is required: `if_empty` names the status returned when the queue runs out, and
    // `value` receives each element before the child runs.
    return {{"queue", true, K::Value}, {"if_empty", false, K::Status}, {"value", false, K::Output}};
}

}  // namespace

// Looks up a built-in by the exact element name and returns a pointer into a static table, which
// stays valid for the rest of the program.
const BuiltinSpec *find_builtin(std::string_view element) {
    // Built once, on the first call. Each row gives the name, the fewest and most children allowed
    // (SIZE_MAX means no upper limit, 0 and 0 means a leaf), the parameters, and the function that
    // makes the node. IfThenElse's 2 to 3 matches the optional else branch that its node checks
    // for with child_count() == 3.
    static const BuiltinSpec specs[] = {
        {"Sequence", 1, SIZE_MAX, {}, make_sequence},
        {"SequenceWithMemory", 1, SIZE_MAX, {}, make_sequence_with_memory},
        {"ReactiveSequence", 1, SIZE_MAX, {}, make_reactive_sequence},
        {"Fallback", 1, SIZE_MAX, {}, make_fallback},
        {"ReactiveFallback", 1, SIZE_MAX, {}, make_reactive_fallback},
        {"Parallel", 1, SIZE_MAX, {{"success_count", false}, {"failure_count", false}}, make_parallel},
        {"ParallelAll", 1, SIZE_MAX, {{"max_failures", false, K::NonNegative}}, make_parallel_all},
        {"IfThenElse", 2, 3, {}, make_if_then_else},
        {"WhileDoElse", 2, 3, {}, make_while_do_else},
        {"Switch2", 3, 3, switch_params(2), make_switch2},
        {"Switch3", 4, 4, switch_params(3), make_switch3},
        {"Switch4", 5, 5, switch_params(4), make_switch4},
        {"Switch5", 6, 6, switch_params(5), make_switch5},
        {"Switch6", 7, 7, switch_params(6), make_switch6},
        {"Inverter", 1, 1, {}, make_inverter},
        {"ForceSuccess", 1, 1, {}, make_force_success},
        {"ForceFailure", 1, 1, {}, make_force_failure},
        {"Repeat", 1, 1, {{"num_cycles", true}}, make_repeat},
        {"RetryUntilSuccessful", 1, 1, {{"num_attempts", true}}, make_retry_until_successful},
        {"KeepRunningUntilFailure", 1, 1, {}, make_keep_running_until_failure},
        {"RunOnce", 1, 1, {{"then_skip", false, K::Boolean}}, make_run_once},
        {"Timeout", 1, 1, {{"msec", true, K::NonNegative}}, make_timeout},
        {"Delay", 1, 1, {{"delay_msec", true, K::NonNegative}}, make_delay},
        {"Sleep", 0, 0, {{"msec", true, K::NonNegative}}, make_sleep},
        {"SetBlackboard", 0, 0, {{"value", true, K::Value}, {"output_key", true, K::Entry}}, make_set_blackboard},
        {"UnsetBlackboard", 0, 0, {{"key", true, K::Entry}}, make_unset_blackboard},
        {"WasEntryUpdated", 0, 0, {{"entry", true, K::Entry}}, make_was_entry_updated},
        {"SkipUnlessUpdated", 1, 1, {{"entry", true, K::Entry}}, make_skip_unless_updated},
        {"WaitValueUpdate", 1, 1, {{"entry", true, K::Entry}}, make_wait_value_update},
        {"LoopInt", 1, 1, loop_params(), make_loop_int},
        {"LoopDouble", 1, 1, loop_params(), make_loop_double},
        {"LoopString", 1, 1, loop_params(), make_loop_string},
        {"LoopBool", 1, 1, loop_params(), make_loop_bool},
        {"AlwaysSuccess", 0, 0, {}, make_always_success},
        {"AlwaysFailure", 0, 0, {}, make_always_failure},
    };
    // This is a linear scan with an exact, case-sensitive match. Every name is distinct, so the
    // order of the rows does not affect the result.
    for (const auto &s : specs)
        if (s.name == element) return &s;
    // A null result tells the caller that no built-in has this name.
    return nullptr;
}

}  // namespace norvane
