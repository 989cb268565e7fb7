"""What the end-to-end tests, the package tests and the fleet tool share to run a mosquitto of
their own: the configuration's first lines, whether a listener accepts, and a stop."""

import os
import socket

from gateway_process import end_process


def mosquitto_conf(port, address="127.0.0.1", anonymous=True):
    """The start of a configuration: one listener, anonymous clients let in or not, nothing kept
    on disk, and as root the user mosquitto would otherwise switch to kept (the test's files
    stay readable)."""
    text = f"listener {port} {address}\n"
    text += f"allow_anonymous {'true' if anonymous else 'false'}\n"
    text += "persistence false\n"
    if os.geteuid() == 0:
        text += "user root\n"
    return text


def accepts(address, port, timeout=0.2):
    """Whether a TCP connection to the listener is taken now."""
    try:
        with socket.create_connection((address, port), timeout=timeout):
            return True
    except OSError:
        return False


def stop_broker(proc, patience=10):
    """SIGTERM, mosquitto's orderly stop; SIGKILL if it does not end within the patience."""
    end_process(proc, patience)
