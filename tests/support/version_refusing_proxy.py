"""A broker that speaks only MQTT 3.1.1, made of a real one: a loopback proxy in front of
mosquitto that answers a CONNECT of protocol level 5 with the 3.1.1 refusal (CONNACK, return
code 1, unacceptable protocol version) and closes, as RabbitMQ 3.10 does, and relays every other
connection to mosquitto byte for byte. It records the protocol level of every CONNECT."""

import socket
import threading

from gateway_process import free_port

REFUSAL = bytes([0x20, 0x02, 0x00, 0x01])  # CONNACK: no session, unacceptable protocol version


def _read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed inside a packet")
        data.extend(chunk)
    return bytes(data)


def read_packet(sock):
    """One MQTT packet, whole: its fixed header, remaining length and body."""
    header = _read_exactly(sock, 1)
    length_bytes = bytearray()
    length, shift = 0, 0
    while True:
        byte = _read_exactly(sock, 1)[0]
        length_bytes.append(byte)
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80 or len(length_bytes) == 4:
            break
    return header + bytes(length_bytes) + _read_exactly(sock, length), len(length_bytes)


def protocol_level(packet, length_size):
    """The protocol level byte of a CONNECT (4: 3.1.1, 5: 5); None for another packet."""
    if packet[0] != 0x10:
        return None
    body = packet[1 + length_size:]
    name_length = int.from_bytes(body[0:2], "big")
    return body[2 + name_length] if len(body) > 2 + name_length else None


class VersionRefusingProxy:
    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.port = free_port()
        self._lock = threading.Lock()
        self._levels = []  # protocol level of each CONNECT, in order
        self._sockets = []
        self._listener = socket.create_server(("127.0.0.1", self.port))
        self._listener.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def levels(self):
        with self._lock:
            return list(self._levels)

    def drop_connections(self):
        """Cuts every relayed connection, as a broker restart would."""
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def close(self):
        self._stop = True
        self._thread.join(2)
        self._listener.close()
        self.drop_connections()

    def _accept_loop(self):
        while not self._stop:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            connect, length_size = read_packet(client)
        except (ConnectionError, OSError):
            client.close()
            return
        level = protocol_level(connect, length_size)
        with self._lock:
            self._levels.append(level)
        if level == 5:
            client.sendall(REFUSAL)
            client.close()
            return
        upstream = socket.create_connection(("127.0.0.1", self.broker_port))
        with self._lock:
            self._sockets += [client, upstream]
        upstream.sendall(connect)
        threading.Thread(target=self._pump, args=(upstream, client), daemon=True).start()
        self._pump(client, upstream)

    @staticmethod
    def _pump(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
