"""
循环引擎调度器模块

按依赖关系执行命名任务：每个任务在自己的线程中等待所依赖的任务完成，
然后执行一次自己的行为树。
"""
from posix.time cimport nanosleep, timespec

import os
import time
import threading
from typing import Any, Dict, List, Optional, Type, Callable

from loguru import logger

from norvane.core import BehaviorTreeFactory, NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode

include "module_log.pxi"
include "engine_messages.pxi"
include "tree_status.pxi"

cdef double PAUSE_AFTER_TREE = 2


# Each added task is one run: the names it waits for, as they were when it
# was added (the caller keeps its list, and may change it for its next task),
# its semaphore, which its dependants wait on and
# which holds a permit once the run has ended, and flags that say whether it
# has ended and whether it finished. The flags, not the semaphore's count,
# answer every question about a run: a dependant that wakes takes the permit
# and gives it back, so a probe of the count could meet it taken. A run that
# cannot finish (an unknown dependency, an exception that ends its thread, a
# thread that cannot start, a tree that could not be built, an addition
# interrupted before its thread started) still releases
# its semaphore, so that nothing waits on it forever, and a task woken by such
# a run ends without running, which passes the news on to its own dependants.
# Only the last run of each name is kept, so what the scheduler remembers is
# bounded by its tasks.
#
# Two waits could still never end, and add_task refuses what would make them:
# a name added again while its run is unfinished (its dependants look the run
# up by name, so some would wait on the one no thread serves, and others
# would pass on the earlier run's permit before the new run ended), and a
# task that closes a cycle of unfinished tasks. The check and the entries it
# guards are made under `_adding`, so two threads adding at once cannot close
# a cycle between them; so is a thread's taking up of its run, so that a run
# ended because its thread could not start is never served as well.


cdef class _Run:
    """One run of a task (see above)."""
    cdef tuple dependencies
    cdef object semaphore
    cdef bint taken_up
    cdef bint ended
    cdef bint finished

    def __cinit__(self, tuple dependencies):
        self.dependencies = dependencies
        self.semaphore = threading.Semaphore(0)


# A run ended by add_task ends on the caller's thread, often the main one,
# where a signal handler (Ctrl-C) can raise between any two steps of Python
# code: inside Semaphore.release, after the count went up and before the
# waiters were woken, say, or while waiting for `_adding`. The run would then
# be over with its permit never given, and its dependants would wait for
# ever. So these steps run here in C, where no handler runs: the lock is
# taken by tries that cannot block, and the permit is given by the steps of
# Semaphore.release and Condition.notify themselves.

cdef timespec _LOCK_RETRY_PAUSE = timespec(0, 50_000)


cdef int take_lock_uninterrupted(object lock) except -1:
    """`lock.acquire()` without the wait a signal handler may end."""
    while not lock.acquire(False):
        with nogil:
            nanosleep(&_LOCK_RETRY_PAUSE, NULL)
    return 0


cdef int give_permit(object semaphore) except -1:
    """`semaphore.release()` (a threading.Semaphore) that no interrupt cuts."""
    condition = semaphore._cond
    lock = condition._lock
    waiters = condition._waiters
    take_lock_uninterrupted(lock)
    try:
        semaphore._value += 1
        # Wake one waiter, as notify() does; a waiter lock already released
        # (by a notify cut short before it removed it) wakes no one.
        while waiters:
            waiter = waiters.popleft()
            try:
                waiter.release()
            except RuntimeError:
                continue
            break
    finally:
        lock.release()
    return 0


cdef int end_run(_Run run, bint finished) except -1:
    """The flags first: a dependant the permit wakes reads them at once."""
    run.finished = finished
    run.ended = True
    give_permit(run.semaphore)
    return 0


cdef _Run take_up_run(object scheduler, str task_name):
    """The run of `task_name` for the calling thread to serve, or None when
    it has ended already or another thread serves it."""
    cdef _Run run
    with scheduler._adding:
        run = scheduler._runs.get(task_name)
        if run is None or run.taken_up or run.ended:
            return None
        run.taken_up = True
        return run


cdef bint end_run_not_taken_up(object scheduler, _Run run) except -1:
    """Ends `run` unfinished unless a thread has taken it up (a start
    interrupted after the thread began); whether it did."""
    lock = scheduler._adding
    take_lock_uninterrupted(lock)
    try:
        if run.taken_up:
            return False
        end_run(run, False)
        return True
    finally:
        lock.release()


cdef bint run_unfinished(object scheduler, object task_name) except -1:
    cdef _Run run = scheduler._runs.get(task_name)
    return run is not None and not run.ended


cdef list waiting_cycle(object scheduler, str task_name, tuple dependencies):
    """The names from `task_name` round to itself by which one of
    `dependencies` would wait for it, or None. Only unfinished tasks are
    followed, by the names their runs wait for: a finished dependency, or one
    not added yet, holds nobody up."""
    cdef list path = [task_name]
    cdef list pending = [iter(dependencies)]
    cdef set seen = set()
    cdef _Run run
    while pending:
        for name in pending[-1]:
            if name == task_name:
                return path + [task_name]
            if name in seen or not run_unfinished(scheduler, name):
                continue
            seen.add(name)
            path.append(name)
            run = scheduler._runs[name]
            pending.append(iter(run.dependencies))
            break
        else:
            pending.pop()
            path.pop()
    return None


cdef int refuse(str message) except -1:
    log_error(message)
    raise ValueError(message)


cdef int refuse_unsafe_addition(object scheduler, str task_name, tuple dependencies) except -1:
    """Refuses, with ValueError, an addition whose task or dependants could
    wait for ever. The caller holds `_adding`."""
    if task_name in dependencies:
        refuse("任务 " + task_name + " 不能依赖自身")
    if run_unfinished(scheduler, task_name):
        refuse("任务 " + task_name + " 尚未执行完毕，不能再次添加")
    cycle = waiting_cycle(scheduler, task_name, dependencies)
    if cycle is not None:
        refuse("任务 " + task_name + " 的依赖形成循环: " + " -> ".join(cycle))
    return 0


cdef bint dependencies_finished(object scheduler, str task_name, _Run own_run) except -1:
    """Waits for each dependency in list order; False as soon as one of them
    ended without finishing. An unknown name raises KeyError."""
    cdef _Run run
    for dependency in own_run.dependencies:
        log_info("任务 " + task_name + " 等待依赖任务 " + dependency + " 完成")
        run = scheduler._runs[dependency]
        # The permit goes straight back: every other dependant needs it too.
        run.semaphore.acquire()
        run.semaphore.release()
        if not run.finished:
            log_error("任务 " + task_name + " 的依赖任务 " + dependency + " 未能完成，跳过执行")
            return False
    return True


class CyclicEngineScheduler:

    def __init__(self):
        self.factory = BehaviorTreeFactory()
        self.tasks = {}
        self.task_semaphores = {}
        self.task_trees = {}
        self._runs = {}
        self._adding = threading.Lock()
        log_info("初始化循环引擎")

    def add_task(self, task_name: str, dependencies: List[str] = [], tree_xml: Optional[str] = None):
        """
        添加任务并指定依赖的任务

        Args:
            task_name: 任务名称
            dependencies: 依赖的任务名称列表
            tree_xml: 任务的行为树XML文本，可以为空

        Raises:
            ValueError: 任务依赖自身、同名任务尚未执行完毕，或依赖形成循环
        """
        cdef _Run run
        cdef tuple waited_for = tuple(dependencies)
        with self._adding:
            refuse_unsafe_addition(self, task_name, waited_for)
            run = _Run(waited_for)
            self.tasks[task_name] = dependencies
            self.task_semaphores[task_name] = run.semaphore
            self._runs[task_name] = run
        try:
            if tree_xml:
                self.task_trees[task_name] = self.create_tree_from_text(tree_xml)
            log_info("添加任务: " + task_name + "，依赖任务: " + str(list(waited_for)))
            thread = threading.Thread(target=self._run_task, args=(task_name,))
            thread.daemon = True
        except BaseException:
            # The task will never run (its tree could not be built, or Ctrl-C
            # came before its thread existed); its dependants must not wait,
            # and its name must be free to be added again.
            end_run(run, False)
            raise
        try:
            thread.start()
        except BaseException as error:
            if end_run_not_taken_up(self, run):
                log_error("任务 " + task_name + " 的线程无法启动: " + str(error))
            raise

    def _run_task(self, task_name: str):
        """
        执行任务，等待依赖任务完成后执行

        Args:
            task_name: 任务名称
        """
        cdef _Run run = take_up_run(self, task_name)
        if run is None:
            return
        try:
            finished = dependencies_finished(self, task_name, run)
            if finished:
                log_info("任务 " + task_name + " 开始执行")
                self._execute_task_tree(task_name)
        except BaseException:
            end_run(run, False)
            raise
        end_run(run, finished)
        if finished:
            log_info("任务 " + task_name + " 执行完毕")

    def _execute_task_tree(self, task_name: str):
        """
        执行当前任务的行为树操作

        Args:
            task_name: 任务名称
        """
        tree = self.task_trees.get(task_name)
        if tree:
            try:
                log_info("开始执行任务 " + task_name + " 的行为树")
                tree.tickOnce()
            except Exception as error:
                log_error("任务 " + task_name + " 的行为树执行失败: " + str(error), error)
            time.sleep(PAUSE_AFTER_TREE)
        else:
            log_warning("任务 " + task_name + " 没有关联行为树，跳过执行")

    def create_tree_from_text(self, xml_text: str) -> Any:
        """
        从XML文本创建行为树

        Args:
            xml_text: 行为树XML文本

        Returns:
            创建的行为树
        """
        log_info(CREATING_TREE_FROM_TEXT)
        return self.factory.createTreeFromText(xml_text)

    def start_tree_thread(self):
        """
        启动树线程
        """
        log_info("启动树线程")

    def stop_tree_thread(self):
        """
        停止树线程
        """
        log_info("停止树线程")

    def get_tree(self, task_name: str) -> Any:
        """
        获取指定任务的行为树

        Args:
            task_name: 任务名称

        Returns:
            任务的行为树，没有时为None
        """
        return self.task_trees.get(task_name)

    def get_tree_status(self, task_name: str) -> Dict[str, Any]:
        """
        获取指定任务的行为树状态

        Args:
            task_name: 任务名称

        Returns:
            Dict[str, Any]: 行为树状态字典，任务没有行为树时为空字典
        """
        tree = self.task_trees.get(task_name)
        if tree:
            return tree_status_record(tree)
        return {}


if __name__ == "__main__":
    engine = CyclicEngineScheduler()
    dependency_graph = {
        "Task A": [],
        "Task B": [],
        "Task C": ["Task A", "Task B"],
        "Task D": ["Task C"],
        "Task E": ["Task C"],
    }
    example_tree = (
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree">'
        "<AlwaysSuccess/>"
        "</BehaviorTree></root>")
    for task_name, dependencies in dependency_graph.items():
        engine.add_task(task_name, dependencies=dependencies, tree_xml=example_tree)
    engine.start_tree_thread()
    # Task threads are daemons: without this wait the program would end them
    # before they had run. Each task pauses 2 s after its tick, so the graph
    # takes about 6 s; the bound only guards against a task that hangs.
    deadline = time.monotonic() + 30
    while threading.active_count() > 1 and time.monotonic() < deadline:
        time.sleep(0.05)
