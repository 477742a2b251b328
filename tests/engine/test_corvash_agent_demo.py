"""The thread engine modules as programs: two agent trees answer through an
Ollama server (a fake one on the loopback interface), and as libraries: no
agent code is loaded on import."""
import os
import socket
import subprocess
import sys

import pytest

from fake_ollama import FakeOllama, answer_for

pytestmark = pytest.mark.timeout(120)

MODULES = ["engine.corvash", "engine.trigger.pellin"]
QUESTIONS = ["中国上海的新闻", "中国北京的新闻"]


def run_module(module, ollama_host, extra_env=None):
    # Only the given loopback address may be reached: no proxy, no cloud key.
    env = {name: value for name, value in os.environ.items()
           if not name.lower().endswith("_proxy") and name != "OLLAMA_API_KEY"}
    env.update(OLLAMA_HOST=ollama_host, AGNO_TELEMETRY="false", NO_PROXY="127.0.0.1",
               PYTHONIOENCODING="utf-8", **(extra_env or {}))
    return subprocess.run([sys.executable, "-m", "norvane", module], env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=100)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("module", MODULES)
def test_demonstration_prints_each_tree_answer_on_its_own_line(module):
    with FakeOllama() as server:
        result = run_module(module, server.host)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [answer_for(question) for question in QUESTIONS]
    assert [request["model"] for request in server.requests] == ["qwen3:30b", "qwen3:30b"]
    assert all(request.get("stream") is True for request in server.requests)
    user_texts = [[m["content"] for m in request["messages"] if m["role"] == "user"]
                  for request in server.requests]
    assert user_texts == [[question] for question in QUESTIONS]
    assert server.unexpected == []
    assert "停止所有行为树" in result.stderr


@pytest.mark.parametrize("module", MODULES)
def test_demonstration_without_a_server_says_where_it_looked_and_how_to_point_it(module):
    # A loopback port with nothing listening. The program exits only once
    # no worker thread serves any more.
    address = f"http://127.0.0.1:{free_port()}"
    result = run_module(module, address)
    assert (result.returncode, result.stdout) == (1, "")
    no_answer, what_to_do = result.stderr.splitlines()[-2:]
    # The system's own words for the refusal follow, "Connection refused" on Linux.
    assert no_answer.startswith(f"没有 Ollama 服务器在 {address} 应答: ")
    assert what_to_do == ("请启动 Ollama 服务器，或用环境变量 OLLAMA_HOST 指向一个正在运行的服务器，"
                          "例如 OLLAMA_HOST=http://<主机>:11434")
    assert "Traceback" not in result.stderr
    assert "停止所有行为树" in result.stderr


@pytest.mark.parametrize("module", MODULES)
def test_demonstration_against_a_server_without_the_model_says_how_to_pull_it(module):
    with FakeOllama(pulled=()) as server:
        result = run_module(module, server.host)
    assert (result.returncode, result.stdout) == (1, "")
    no_model, what_to_do = result.stderr.splitlines()[-2:]
    # Ollama's own words follow, with its status.
    assert no_model == "Ollama 服务器上没有模型 qwen3:30b: model 'qwen3:30b' not found (status code: 404)"
    assert what_to_do == "请先在该服务器上拉取模型: ollama pull qwen3:30b"
    assert [request["model"] for request in server.requests] == ["qwen3:30b"]
    assert "Traceback" not in result.stderr
    assert "停止所有行为树" in result.stderr


def test_demonstration_without_agno_ends_with_the_import_error(tmp_path):
    (tmp_path / "agno").mkdir()
    (tmp_path / "agno" / "__init__.py").write_text("raise ImportError('agno is not here')\n")
    result = run_module("engine.corvash", "http://127.0.0.1:9",
                        {"PYTHONPATH": str(tmp_path)})
    assert result.returncode != 0
    assert "ImportError: agno is not here" in result.stderr


def test_both_import_paths_give_distinct_classes_and_load_no_agent_code():
    probe = (
        "import sys\n"
        "from norvane.engine import corvash\n"
        "from norvane.engine.trigger import pellin\n"
        "assert corvash.ThreadEngine is not pellin.ThreadEngine\n"
        "assert corvash.ThreadEngine.__module__ == 'norvane.engine.corvash'\n"
        "assert pellin.ThreadEngine.__module__ == 'norvane.engine.trigger.pellin'\n"
        "for module in (corvash, pellin):\n"
        "    assert not hasattr(module, 'CreateAgentOllama')\n"
        "    assert not hasattr(module, 'engine')\n"
        "print(sorted(name for name in sys.modules if name.split('.')[0] in ('agno', 'ollama')))\n"
    )
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[]\n"
