#!/usr/bin/env python3
"""Launch time and memory of the headless agent.

  bench/measure_agent.py [--build build/release] [--launches 20] [--phones 10]

Measures nimbrel-agent, which loads nothing of the screen and tray stack, beside
nimbrel-agent-desktop --headless (the same agent with that stack linked in, as every headless start
was before the two were apart), in the same run, and prints the ratios. For each it prints:
  - the time from starting nimbrel-agent to its main listener being ready (the log line
    "Listening on port"), median and spread over N launches in one home (the identity and the
    device store exist after the first launch), and over N launches in fresh homes;
  - the agent's resident memory (VmRSS) while idle with no phone, one phone and P phones
    connected (nimbrel-phone processes pinging every 30 seconds, each paired once).

Every agent runs with its own temporary HOME/XDG folders, --port 0 and no session bus (so paired
devices go to the file store). Build the release targets first:
  cmake --preset release && cmake --build build/release -j1 --target nimbrel-agent nimbrel-phone
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

JOURNAL = "/run/systemd/journal/socket"


def environment(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
    for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


class Agent:
    def __init__(self, binary, home, port="0"):
        self.binary, self.home = binary, home
        self.started = time.monotonic()
        self.process = subprocess.Popen([binary, "--headless", "--port", port], env=environment(home),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def command(self, *arguments, timeout=30):
        return subprocess.run([self.binary, *arguments], env=environment(self.home), capture_output=True,
                              text=True, timeout=timeout)

    def wait_until_listening(self, timeout=30):
        """Seconds from launch to the listener being ready, and its port."""
        if os.path.exists(JOURNAL):
            # The log goes to the journal: ask the agent instead (coarser).
            deadline = self.started + timeout
            while time.monotonic() < deadline:
                if os.path.exists(os.path.join(self.home, "data/MacKivo/control.sock")):
                    match = re.search(r"^Listening on port (\d+)", self.command("status").stdout, re.M)
                    if match:
                        return time.monotonic() - self.started, int(match.group(1))
                time.sleep(0.002)
            raise RuntimeError("the agent did not start listening")
        found = {}
        listening = threading.Event()

        def read_log():
            # Reads the whole log, so that the agent never blocks on a full pipe.
            for line in self.process.stderr:
                match = re.search(r"Listening on port (\d+)", line)
                if match and not listening.is_set():
                    found.update(elapsed=time.monotonic() - self.started, port=int(match.group(1)))
                    listening.set()

        threading.Thread(target=read_log, daemon=True).start()
        if not listening.wait(timeout):
            raise RuntimeError("the agent did not start listening")
        return found["elapsed"], found["port"]

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def launches(binary, count, fresh):
    times = []
    with tempfile.TemporaryDirectory() as shared:
        for _ in range(count):
            with tempfile.TemporaryDirectory() as own:
                agent = Agent(binary, own if fresh else shared)
                try:
                    times.append(agent.wait_until_listening()[0])
                finally:
                    agent.stop()
    return times


def connected_count(agent):
    return agent.command("devices").stdout.count("\tconnected\n")


def memory(agent_binary, phone_binary, phone_count):
    figures = {}
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as phones_root:
        agent = Agent(agent_binary, home)
        pingers = []
        try:
            agent.wait_until_listening()
            time.sleep(1)
            figures[0] = agent.rss_kib()
            for n in range(phone_count):
                phone_home = os.path.join(phones_root, f"phone{n}")
                os.makedirs(phone_home)
                phone_env = dict(os.environ, HOME=phone_home, XDG_CONFIG_HOME=phone_home)
                pairing = subprocess.Popen([agent_binary, "pair", "--print-link"], env=environment(home),
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                link = pairing.stdout.readline().strip()
                subprocess.run([phone_binary, "pair", "--name", f"Phone {n}", link], env=phone_env, check=True,
                               capture_output=True, timeout=30)
                pairing.communicate(timeout=30)
                pingers.append(subprocess.Popen([phone_binary, "ping", "-c", "1000000", "-i", "30"], env=phone_env,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                deadline = time.monotonic() + 30
                while connected_count(agent) < n + 1:
                    if time.monotonic() > deadline:
                        raise RuntimeError("phones did not connect")
                    time.sleep(0.05)
                if n + 1 in (1, phone_count):
                    time.sleep(1)  # let the agent settle
                    figures[n + 1] = agent.rss_kib()
        finally:
            for pinger in pingers:
                pinger.terminate()
                pinger.wait()
            agent.stop()
    return figures


def describe(times):
    ms = sorted(t * 1000 for t in times)
    return f"median {statistics.median(ms):.1f} ms (min {ms[0]:.1f}, max {ms[-1]:.1f}, n={len(ms)})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--launches", type=int, default=20)
    parser.add_argument("--phones", type=int, default=10)
    options = parser.parse_args()
    agent_binary = os.path.abspath(os.path.join(options.build, "MacKivoAgent/nimbrel-agent"))
    phone_binary = os.path.abspath(os.path.join(options.build, "KivoPhone/nimbrel-phone"))
    for binary in (agent_binary, phone_binary):
        if not os.access(binary, os.X_OK):
            sys.exit(f"missing {binary}: build it first")

    desktop_binary = os.path.abspath(os.path.join(options.build, "MacKivoAgent/nimbrel-agent-desktop"))
    results = {}
    for name, binary in (("nimbrel-agent", agent_binary), ("nimbrel-agent-desktop", desktop_binary)):
        if not os.access(binary, os.X_OK):
            print(f"{name}: missing {binary}, left out")
            continue
        print(f"{name} --headless")
        same = launches(binary, options.launches, fresh=False)
        fresh = launches(binary, options.launches, fresh=True)
        print(f"  launch to listening, same home:   {describe(same)}")
        print(f"  launch to listening, fresh homes: {describe(fresh)}")
        figures = memory(binary, phone_binary, options.phones)
        for phones, kib in sorted(figures.items()):
            print(f"  VmRSS, idle, {phones:2d} phone(s) connected: {kib / 1024:.1f} MiB")
        results[name] = (statistics.median(same), figures[0])
    if len(results) == 2:
        (light_time, light_rss), (full_time, full_rss) = results["nimbrel-agent"], results["nimbrel-agent-desktop"]
        print(f"ratios nimbrel-agent / nimbrel-agent-desktop: launch {light_time / full_time:.2f}, "
              f"idle memory {light_rss / full_rss:.2f} (goals: at most 50 ms and 25 MiB)")


if __name__ == "__main__":
    main()
