def test_core_imports():
    import norvane.core  # noqa: F401
