# Everything a process engine module builds on, in the order the pieces
# need one another: the steps every engine shares, then both sides of the
# exchange with the children. A module includes this one file after its
# imports, then defines its command table, its TreeProcess and its engine
# class (morrava.pyx is the shortest example); README.md in this folder
# says what each file is for.
# Needs the module-level names `logger` (loguru) and `SimpleActionNode`
# (norvane.nodes.halvet).

include "module_log.pxi"
include "engine_messages.pxi"
include "action_registration.pxi"
include "tree_file.pxi"
include "tree_from_file.pxi"
include "process_protocol.pxi"
include "process_exchange.pxi"
include "process_stop.pxi"
include "process_interrupts.pxi"
include "process_children.pxi"
include "process_exit.pxi"
include "halt_at_stop.pxi"
include "process_child.pxi"
