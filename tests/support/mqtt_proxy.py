"""Brokers that behave otherwise than Debian's mosquitto, made of a real one: a loopback proxy
in front of mosquitto that relays every connection byte for byte, except that

- refuse_5: it answers a CONNECT of protocol level 5 with the 3.1.1 refusal (CONNACK, return
  code 1, unacceptable protocol version) and closes, as mosquitto before 1.6 does;
- close_on_5: it closes a connection whose CONNECT has protocol level 5 without answering it,
  as RabbitMQ 3.10 does (its MQTT plugin fails on the properties of a version-5 CONNECT);
- close_all: it closes every connection so, whatever the level;
- name_takeover: when a client connects with the identifier of an MQTT 5 client already
  connected, the older one gets a DISCONNECT with reason code 0x8E (Session taken over) before
  its connection closes, as EMQX, HiveMQ and later mosquitto releases do (mosquitto 2.0.11 only
  closes it).

It records the protocol level of every CONNECT."""

import socket
import threading

from gateway_process import free_port

REFUSAL = bytes([0x20, 0x02, 0x00, 0x01])  # CONNACK: no session, unacceptable protocol version
TAKEN_OVER = bytes([0xE0, 0x02, 0x8E, 0x00])  # DISCONNECT: Session taken over, no properties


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


def client_identifier(packet, length_size):
    """The client identifier of a CONNECT."""
    body = packet[1 + length_size:]
    at = 2 + int.from_bytes(body[0:2], "big")
    level = body[at]
    at += 1 + 1 + 2  # level, flags, keep-alive
    if level == 5:
        length, shift = 0, 0
        while True:  # the properties' length, a variable byte integer
            byte = body[at]
            at += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        at += length
    size = int.from_bytes(body[at:at + 2], "big")
    return body[at + 2:at + 2 + size].decode("utf-8", "replace")


class MqttProxy:
    def __init__(self, broker_port, refuse_5=True, name_takeover=False, close_on_5=False,
                 close_all=False):
        self.broker_port = broker_port
        self.refuse_5 = refuse_5 and not (close_on_5 or close_all)
        self.close_on_5 = close_on_5
        self.close_all = close_all
        self.name_takeover = name_takeover
        self._v5_clients = {}  # identifier: the relayed MQTT 5 connection to the client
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
        if self.close_all or (level == 5 and (self.refuse_5 or self.close_on_5)):
            if level == 5 and self.refuse_5:
                client.sendall(REFUSAL)
            client.close()
            return
        identifier = client_identifier(connect, length_size)
        upstream = socket.create_connection(("127.0.0.1", self.broker_port))
        with self._lock:
            self._sockets += [client, upstream]
            older = self._v5_clients.pop(identifier, None) if self.name_takeover else None
            if level == 5:
                self._v5_clients[identifier] = client
        if older is not None:
            try:
                older.sendall(TAKEN_OVER)
                older.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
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
