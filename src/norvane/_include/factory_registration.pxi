# Handing one action registration to an engine's core factory, with the log
# line every engine writes for it.
# Needs module_log.pxi and engine_messages.pxi.


cdef int register_with_factory(object factory, str action_id, object tick_functor,
                               list ports_list) except -1:
    """The line goes out first, so a registration the core refuses still
    shows in the log; the core's error passes through unchanged."""
    log_info(REGISTERING_ACTION + action_id)
    factory.registerSimpleAction(action_id, tick_functor, ports_list)
    return 0
