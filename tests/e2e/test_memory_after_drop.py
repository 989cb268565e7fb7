"""On MQTT 3.1.1 the broker forwards a message of any size and the MQTT library reads it whole
into a buffer it keeps at that size: after dropping a large one, the gateway renews its
connection on a new client, which gives the memory back, and serves on."""

from conftest import GATEWAY_EMULATOR, GATEWAY_SANITIZE, bind_and_sync, position

RENEWAL = "字节消息仍占着 MQTT 库的读缓冲区"


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def test_on_3_1_1_a_large_dropped_message_is_given_back_by_a_new_connection(start_gateway, app):
    gateway = start_gateway(env={"GATEWAY_MQTT_VERSION": "3.1.1"})
    gateway.wait_ready()
    bind_and_sync(gateway, app, "A", "3")
    idle = resident_kib(gateway.proc.pid)

    app.publish("app2dev/A", b"x" * (8 * 1024 * 1024))
    gateway.wait_err(RENEWAL)
    gateway.wait_out("连接成功！", count=2)
    bind_and_sync(gateway, app, "A", "3")
    app.request("A")
    assert app.next_position() == position(3, 0, 0)
    # A sanitizer's allocator keeps freed memory in quarantine; under the emulator the resident
    # memory is the emulator's, its translated code included.
    if not GATEWAY_SANITIZE and not GATEWAY_EMULATOR:
        assert resident_kib(gateway.proc.pid) - idle < 2048, idle


def test_a_message_just_beyond_the_bound_costs_no_new_connection(start_gateway, app):
    gateway = start_gateway(env={"GATEWAY_MQTT_VERSION": "3.1.1"})
    gateway.wait_ready()
    bind_and_sync(gateway, app, "A", "3")
    app.publish("app2dev/A", b"x" * 65537)
    gateway.wait_err("GATEWAY_MAX_MESSAGE_BYTES")
    app.request("A")
    assert app.next_position() == position(3, 0, 0)
    assert not any(RENEWAL in line for line in gateway.err()), gateway.err()
