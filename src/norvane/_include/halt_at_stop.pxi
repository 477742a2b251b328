# A tree that an engine stops for good is reset first, where it runs (its
# worker thread, its child process), so that the actions it leaves RUNNING
# are halted and their `halt` runs there. A tick thread of the worker
# engine ends first: it would start them again. The stop writes no reset
# log line of its own; an error a halt raises is logged, and the stop goes
# on.
# Needs module_log.pxi.


cdef int halt_for_good(object worker_engine, str tree_id) except -1:
    stop_ticking = getattr(worker_engine, "stop_tree_thread", None)
    if stop_ticking is not None:
        stop_ticking()
    tree = worker_engine.tree
    if tree is None:
        return 0
    try:
        tree.reset()
    except Exception as error:
        log_error("停止行为树 " + tree_id + " 时停止动作出错: " + str(error), error)
    return 0
