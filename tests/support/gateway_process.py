"""What the end-to-end tests and the fleet tool share to run the gateway as a process: waiting,
a free loopback port, a stub sudo that records instead of rebooting, the gateway's directory
(its device identifier file, the stub sudo first on PATH), a child that dies with its test, and
an orderly stop."""

import ctypes
import os
import signal
import socket
import stat
import subprocess
import time


def wait_until(predicate, timeout, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_stub_sudo(stub_dir, log_path):
    """A `sudo` for the front of PATH: it appends its arguments to log_path, sleeps
    $SUDO_STUB_SLEEP seconds and exits with $SUDO_STUB_STATUS (default 0)."""
    os.makedirs(stub_dir, exist_ok=True)
    sudo = os.path.join(stub_dir, "sudo")
    with open(sudo, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >> "{log_path}"\nsleep ${{SUDO_STUB_SLEEP:-0}}\n'
                f'exit ${{SUDO_STUB_STATUS:-0}}\n')
    os.chmod(sudo, os.stat(sudo).st_mode | stat.S_IEXEC)
    return stub_dir


class GatewayHome:
    """A gateway's own directory: the device identifier file in id/ (none when the identifier is
    None), the stub sudo in bin/ recording into sudo.log."""

    def __init__(self, workdir, device_id):
        self.id_dir = os.path.join(workdir, "id")
        os.makedirs(self.id_dir, exist_ok=True)
        if device_id is not None:
            with open(os.path.join(self.id_dir, "Deviceld.txt"), "wb") as f:
                f.write(device_id if isinstance(device_id, bytes) else device_id.encode())
        self.sudo_log = os.path.join(workdir, "sudo.log")
        self.stub_dir = write_stub_sudo(os.path.join(workdir, "bin"), self.sudo_log)

    def environment(self, base, startup_delay="0"):
        """`base` with the stub sudo first on PATH, the identifier's directory and the pause at
        start."""
        env = dict(base)
        env.update({
            "PATH": self.stub_dir + os.pathsep + env.get("PATH", ""),
            "GATEWAY_DEVICE_ID_DIR": self.id_dir,
            "GATEWAY_STARTUP_DELAY_S": startup_delay,
        })
        return env


def gateway_home(workdir, device_id):
    return GatewayHome(workdir, device_id)


# Looked up here, not in the child: between fork and exec the child must take no lock that
# another thread of the test may have held (the loader's, for one).
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For Popen's preexec_fn: the child is killed when the test process ends, however it ends.
    A gateway left behind by a killed test would go on reopening its serial path every second,
    and a /dev/pts number is soon another test's terminal."""
    _prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL))


def stop_process(proc, patience=15):
    """SIGINT, the gateway's orderly stop; SIGKILL if it does not end within the patience."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(patience)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def end_process(proc, patience=10):
    """SIGTERM; SIGKILL if it does not end within the patience."""
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(patience)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
