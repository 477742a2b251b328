import pytest

from core_support import S, document


@pytest.fixture
def tree(factory):
    factory.registerSimpleAction("Noop", lambda node: S, [])
    return factory.createTreeFromText(document("<Noop/>"))


def test_stored_object_comes_back_itself(tree):
    value = {"big": [1, 2, 3]}
    tree.SetRootBlackboardData("v", value)
    assert tree.GetRootBlackboardData("v") is value
    assert tree.rootBlackboard().get("v") is value


def test_overwrite(tree):
    tree.SetRootBlackboardData("v", 1)
    tree.SetRootBlackboardData("v", None)
    assert tree.GetRootBlackboardData("v") is None


def test_missing_key_is_key_error_with_the_key(tree):
    with pytest.raises(KeyError) as caught:
        tree.GetRootBlackboardData("nope")
    assert caught.value.args == ("nope",)


@pytest.mark.parametrize("get_all", [lambda t: t.GetAllRootBlackboardData(), lambda t: t.rootBlackboard().getAll()])
def test_get_all_returns_a_new_exact_dict(tree, get_all):
    tree.SetRootBlackboardData("a", 1)
    first, second = get_all(tree), get_all(tree)
    assert type(first) is dict and first == {"a": 1}
    assert first is not second
    first["b"] = 2
    assert get_all(tree) == {"a": 1}


def test_keys_is_a_view_of_the_entries(tree):
    tree.SetRootBlackboardData("a", 1)
    tree.SetRootBlackboardData("b", None)
    keys = tree.rootBlackboard().keys()
    assert type(keys) is type({}.keys()) and set(keys) == {"a", "b"}


def test_functor_sees_what_the_tree_stored(factory):
    seen = []
    factory.registerSimpleAction("Look", lambda node: seen.append(node.getBlackboardData("k")) or S, [])
    tree = factory.createTreeFromText(document("<Look/>"))
    marker = object()
    tree.SetRootBlackboardData("k", marker)
    tree.tickOnce()
    assert seen == [marker]


def test_trees_have_separate_blackboards(factory):
    factory.registerSimpleAction("Noop", lambda node: S, [])
    one, two = (factory.createTreeFromText(document("<Noop/>")) for _ in range(2))
    one.SetRootBlackboardData("k", 1)
    assert two.GetAllRootBlackboardData() == {}
