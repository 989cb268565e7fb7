#!/usr/bin/python3
"""The application side of the demo: binds a tag of the gateway to an application identifier,
then asks for the tag's position once a second and prints every position message as it arrives.
With --stream it also follows the position stream (positioning/<id>/tags/+): next to each polled
answer it shows the bound tag's latest streamed position and its age, and it prints every tag's
change of presence.

With --once it stops as soon as the positions are seen to move (exit 0), or fails after
--timeout seconds with one line saying what was missing (exit 1). With --duration it runs that
long and then judges the same way. Otherwise it runs until SIGINT or SIGTERM.
"""

import argparse
import json
import queue
import signal
import sys
import time

import paho.mqtt.client as mqtt

BIND_RETRY_S = 2.0


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--device-id", required=True, help="the gateway's device identifier")
    p.add_argument("--app-id", default="demo-app", help="application identifier to bind")
    p.add_argument("--tag", type=int, default=3, help="tag number to bind (0 to 20)")
    p.add_argument("--interval", type=float, default=1.0, help="seconds between requests")
    p.add_argument("--once", action="store_true",
                   help="stop with status 0 as soon as moving positions have arrived")
    p.add_argument("--duration", type=float, help="run this many seconds, then judge")
    p.add_argument("--timeout", type=float, default=60.0,
                   help="with --once: give up after this many seconds")
    p.add_argument("--min-answers", type=int, default=3,
                   help="answers to position requests needed to pass")
    p.add_argument("--stream", action="store_true",
                   help="follow the position stream too, and require it to pass")
    p.add_argument("--verdict-file",
                   help="write the reason of a failure to this file instead of printing it")
    return p.parse_args()


def say(text):
    print(text, flush=True)


class Verdict:
    """What arrived for the bound tag, and whether that shows a gateway at work."""

    def __init__(self, min_answers):
        self.min_answers = min_answers
        self.bound = False  # the binding command has been answered
        self.answers = 0  # position messages for the tag after the binding answer
        self.positions = set()
        self.streamed = 0  # stream messages of the tag (counted with --stream only)
        self.stream_required = False

    def record(self, x, y):
        if not self.bound:
            self.bound = True
            return
        self.answers += 1
        self.positions.add((x, y))

    def passed(self):
        streamed = self.streamed >= 2 or not self.stream_required
        return self.answers >= self.min_answers and len(self.positions) >= 2 and streamed

    def failure(self, waited):
        if self.stream_required and self.streamed < 2:
            return f"{self.streamed} stream message(s) of the tag within {waited:.0f} s"
        if not self.bound:
            return f"no answer to the binding command within {waited:.0f} s"
        if self.answers < self.min_answers:
            return (f"only {self.answers} answer(s) to position requests within {waited:.0f} s "
                    f"(needed {self.min_answers})")
        (x, y), = self.positions
        return f"the position did not move: {self.answers} answers, all at x={x} y={y}"


def follow_stream(topic, text, latest, bound_tag, verdict):
    """Keeps each tag's latest stream message; prints a tag's change of presence."""
    try:
        message = json.loads(text)
        tag, present = message["id"], message["present"]
        message["x"], message["y"], message["ts"], message["seq"]
    except (ValueError, KeyError, TypeError):
        say(f"client: {topic}: not a stream message: {text}")
        return
    before = latest.get(tag)
    latest[tag] = message
    if tag == bound_tag:
        verdict.streamed += 1
    if before is None or before["present"] != present:
        state = "present" if present else "absent"
        say(f"client: stream: tag {tag} {state} at x={message['x']} y={message['y']} "
            f"(report {message['seq']}, {age_ms(message):.0f} ms ago)")


def age_ms(message):
    return time.time() * 1000 - message["ts"]


def stream_note(message, following):
    """The bound tag's latest streamed position, to print next to a polled answer."""
    if not following:
        return ""
    if message is None:
        return "   | stream: nothing yet"
    state = "" if message["present"] else ", absent"
    return (f"   | stream: x={message['x']} y={message['y']} report {message['seq']}, "
            f"{age_ms(message):.0f} ms old{state}")


def main():
    args = parse_args()
    position_topic = f"positioning/{args.device_id}"
    command_topic = f"ser2dev/{args.device_id}"
    app_topic = f"app2dev/{args.app_id}"
    binding = json.dumps({"head": {"message_type": 5000},
                          "body": {"dev_id": args.app_id, "id": str(args.tag)}},
                         separators=(",", ":"))
    request = json.dumps({"head": {"message_type": 3}}, separators=(",", ":"))

    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))

    arrived = queue.Queue()
    connected = queue.Queue()
    client = mqtt.Client(client_id=f"demo-app-client-{args.app_id}", clean_session=True)
    client.on_connect = lambda c, u, f, rc: connected.put(rc)
    client.on_message = lambda c, u, m: arrived.put((m.topic, m.payload))
    try:
        client.connect(args.host, args.port, keepalive=30)
    except OSError as e:
        say(f"client: cannot connect to the broker at {args.host}:{args.port}: {e}")
        return 1
    client.loop_start()
    try:
        rc = connected.get(timeout=10)
    except queue.Empty:
        rc = None
    if rc != 0:
        say(f"client: broker at {args.host}:{args.port} did not accept the connection ({rc})")
        return 1
    client.subscribe(position_topic, qos=0)
    say(f"client: connected; listening on {position_topic}")
    stream_prefix = f"{position_topic}/tags/"
    if args.stream:
        client.subscribe(stream_prefix + "+", qos=0)
        say(f"client: following the position stream on {stream_prefix}+")

    verdict = Verdict(args.min_answers)
    verdict.stream_required = args.stream
    latest = {}  # tag -> its latest stream message
    started = time.monotonic()
    limit = args.duration if args.duration is not None else (args.timeout if args.once else None)
    next_send = started
    status = 0
    while not stop:
        now = time.monotonic()
        if args.once and verdict.passed():
            break
        if limit is not None and now - started >= limit:
            break
        if now >= next_send:
            if not verdict.bound:
                # The gateway may not have subscribed its command topic yet: send again until
                # it answers.
                client.publish(command_topic, binding, qos=0)
                say(f"client: bind tag {args.tag} to {app_topic}: {command_topic} <- {binding}")
                next_send = now + BIND_RETRY_S
            else:
                client.publish(app_topic, request, qos=0)
                next_send = now + args.interval
        try:
            topic, payload = arrived.get(timeout=max(0.0, min(0.2, next_send - time.monotonic())))
        except queue.Empty:
            continue
        text = payload.decode("utf-8", "replace")
        if topic.startswith(stream_prefix):
            follow_stream(topic, text, latest, args.tag, verdict)
            continue
        say(f"{position_topic}: {text}{stream_note(latest.get(args.tag), args.stream)}")
        try:
            body = json.loads(text)["body"]
            tag, x, y = body["id"], body["resX"], body["resY"]
        except (ValueError, KeyError, TypeError):
            say("client: that is not a position message")
            continue
        if tag == args.tag:
            was_bound = verdict.bound
            verdict.record(x, y)
            if not was_bound:
                say(f"client: binding answered; asking for tag {args.tag} every "
                    f"{args.interval:g} s on {app_topic} <- {request}")
                next_send = time.monotonic()

    waited = time.monotonic() - started
    say(f"client: {verdict.answers} answer(s), {len(verdict.positions)} distinct position(s) "
        f"of tag {args.tag}")
    if stop:
        say("client: stopped")
    elif (args.once or args.duration is not None) and not verdict.passed():
        reason = verdict.failure(waited)
        if args.verdict_file:
            with open(args.verdict_file, "w") as f:
                f.write(reason + "\n")
        else:
            say(f"client: FAILED: {reason}")
        status = 1
    client.loop_stop()
    client.disconnect()
    return status


if __name__ == "__main__":
    sys.exit(main())
