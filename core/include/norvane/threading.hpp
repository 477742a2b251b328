#pragma once

// How the core may be used from several threads. Nothing to compile here;
// tree.hpp and blackboard.hpp point to this rule, and the engines build on it.
//
// The core has no lock of its own. The GIL guards all of its state (each
// tree's ticking flag and pending reset, every blackboard's maps, each
// factory's action table). Another thread can run only while the core calls
// Python code (a tick functor, a node class's constructor, a status
// observer, the conversion of a port value, or a finaliser run by releasing
// an object: each such call keeps the rule in norvane/python_edges.hpp) or
// at a yield point (norvane/yield_point.hpp): before a tick begins, and between two
// rounds of a loop node, where a walk of built-in nodes that calls no Python
// code releases the GIL and takes it back once it has held it for about a
// switch interval. That is the one place the core releases the GIL itself.
// The core's state is consistent at each such point: a tree is marked as
// ticking before its first functor runs and stays so across its yield
// points, a loop's round is counted and its child halted before it yields, a
// slot holds its new value before the old one is released, a blackboard
// listing is copied before any Python object is made from it, and a build
// works on its own copy of the action table.
//
// For callers this means:
// - A tree belongs to no thread. It may be built on one thread and ticked,
//   reset or read on any other; its functors run on the thread that called
//   tickOnce().
// - Two trees, of one factory or of two, may be ticked at the same time from
//   two threads. They share only the registrations: a functor object
//   registered once is called from both threads and must allow that itself,
//   while a method tick's instances belong to one node, so to one tree.
// - One tree is ticked by one thread at a time. A tickOnce() that finds its
//   tree in a tick (on another thread, or from one of its own functors)
//   raises RuntimeError rather than wait. Meanwhile its blackboard may be read
//   and written from any thread, and a reset() takes effect when the tick ends.
// - A process forked while another thread ticked a tree gets a copy that no
//   thread of its own is ticking: its first tickOnce() or reset() halts that
//   copy and goes on as usual. A child forked by a functor is still inside
//   that functor's tick (tree.cpp counts forks and keeps the forking thread).
// - A tick never holds the other threads off for long: one of built-in nodes
//   lets them run at about the interpreter's switch interval, and lets signal
//   handlers run (Ctrl-C raises KeyboardInterrupt out of it).
// - A daemon thread still inside the core when the interpreter finalizes (in
//   a tick, a build, a registration, a blackboard write, or a release that
//   runs a finaliser) stops there for good, where it left the interpreter,
//   and the program ends as it would with the thread in Python code. That
//   holds because every call into Python keeps the rule stated in
//   norvane/python_edges.hpp.
// - A factory may register actions and build trees while trees it built tick.
// - The core guards the maps that hold blackboard values, not the values:
//   objects shared between threads are the application's to guard.
// - The module relies on a GIL: it does not declare itself safe for a
//   free-threaded interpreter.
