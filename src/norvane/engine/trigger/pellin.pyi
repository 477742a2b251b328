"""线程引擎模块"""
# A second build of norvane.engine.corvash: at run time its ThreadEngine is a
# class of its own, with the very same operations, so the stub is shared.
from norvane.engine.corvash import ThreadEngine as ThreadEngine
