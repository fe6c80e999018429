#!/usr/bin/env python3
"""Checks what the system writes to Codex against the schema of the installed Codex CLI.

Runs each given test program with PELVARO_CODEX_TRAFFIC naming one file. The stand-ins append to
it every message the system writes to Codex: JSON-RPC requests {id, method, params}, the
notification {method, params}, and answers to server requests as {answer: the request's method,
id, result}; a stand-in that plays Codex's side appends what it answers and sends as
{codexAnswer: method, result} and {codexNotification: method, params}. Every distinct message is then validated against the definition of its method in
the schema that `codex app-server generate-json-schema --experimental` writes, so the list of
methods checked is the list the system actually sends. Files given with --traffic are checked
too, in the same format.

Exit status 0 when every message validates, 1 when one does not, when a method is unknown to
Codex (unless named with --absent-ok), when a program fails, or when nothing was recorded.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

import jsonschema


def generate_schema(codex, folder):
    out = os.path.join(folder, "schema")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    # A private home: nothing of the user's Codex configuration shapes the schema.
    env = dict(os.environ, HOME=home, CODEX_HOME=home)
    subprocess.run(
        [codex, "app-server", "generate-json-schema", "--experimental", "--out", out],
        check=True, env=env, timeout=120, stdout=subprocess.DEVNULL)
    return out


def load(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as file:
        return json.load(file)


def validator(schema, definitions):
    document = dict(schema)
    document["definitions"] = definitions
    return jsonschema.Draft7Validator(document)


def branches(union):
    """Method name -> (branch schema) of a union of JSON-RPC messages keyed by `method`."""
    found = {}
    for branch in union["oneOf"]:
        for method in branch["properties"]["method"]["enum"]:
            found[method] = branch
    return found


class Contract:
    def __init__(self, folder):
        requests = load(folder, "ClientRequest.json")
        notifications = load(folder, "ClientNotification.json")
        server = load(folder, "ServerRequest.json")
        self.requests = {m: validator(b, requests["definitions"])
                         for m, b in branches(requests).items()}
        self.notifications = {m: validator(b, notifications.get("definitions", {}))
                              for m, b in branches(notifications).items()}
        # The answer to a server request is the Response file named after its Params.
        self.answers = {}
        for method, branch in branches(server).items():
            params = branch["properties"]["params"]["$ref"].rsplit("/", 1)[-1]
            response = load(folder, params[: -len("Params")] + "Response.json")
            self.answers[method] = validator(response, response.get("definitions", {}))
        self.server_methods = set(self.answers)
        # What Codex itself answers and sends, for the stand-ins that play it.
        self.results = {}
        for method, branch in branches(requests).items():
            params = branch["properties"].get("params", {}).get("$ref", "").rsplit("/", 1)[-1]
            name = params[: -len("Params")] + "Response.json"
            if params.endswith("Params") and os.path.exists(os.path.join(folder, "v2", name)):
                response = load(os.path.join(folder, "v2"), name)
                self.results[method] = validator(response, response.get("definitions", {}))
        sent = load(folder, "ServerNotification.json")
        self.sent = {m: validator(b["properties"]["params"], sent.get("definitions", {}))
                     for m, b in branches(sent).items() if "params" in b["properties"]}

    def check(self, message):
        """(kind, method, validator or None, instance) of one recorded message."""
        if "answer" in message:
            method = message["answer"]
            return "answer", method, self.answers.get(method), message.get("result")
        if "codexAnswer" in message:
            method = message["codexAnswer"]
            return "codex answer", method, self.results.get(method), message.get("result")
        if "codexNotification" in message:
            method = message["codexNotification"]
            return ("codex notification", method, self.sent.get(method),
                    message.get("params"))
        method = message.get("method")
        if "id" in message:
            return "request", method, self.requests.get(method), message
        return "notification", method, self.notifications.get(method), message


def run_programs(commands, traffic):
    env = dict(os.environ, PELVARO_CODEX_TRAFFIC=traffic)
    failed = False
    for command in commands:
        argv = shlex.split(command)
        done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=900)
        if done.returncode != 0:
            failed = True
            tail = done.stdout.decode("utf-8", "replace")[-4000:]
            print(f"FAILED to record: {command} exited with {done.returncode}\n{tail}")
    return not failed


def read_traffic(paths):
    messages = []
    for path in paths:
        messages += read_traffic_file(path)
    return messages


def read_traffic_file(path):
    messages = {}
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.strip()
            if not line:
                continue
            message = json.loads(line)
            # Request ids differ from run to run; the shape is what counts.
            key = json.dumps({k: v for k, v in message.items() if k != "id"}, sort_keys=True)
            messages.setdefault(key, message)
    return list(messages.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codex", required=True, help="the Codex CLI executable")
    parser.add_argument("--run", action="append", default=[],
                        help="a test program to record, with its arguments (repeatable)")
    parser.add_argument("--traffic", action="append", default=[],
                        help="a file of recorded messages to check as well (repeatable)")
    parser.add_argument("--absent-ok", action="append", default=[],
                        help="a method the system calls knowing Codex may lack it (repeatable)")
    parser.add_argument("--placeholder", action="append", default=[],
                        help="a method name that tests of generic helpers make up (repeatable)")
    parser.add_argument("--work", help="where the scratch folder goes; Codex warns about a home "
                        "in the system temp folder")
    args = parser.parse_args()

    if args.work:
        os.makedirs(args.work, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="codex-contract-", dir=args.work) as folder:
        contract = Contract(generate_schema(args.codex, folder))
        traffic = os.path.join(folder, "traffic.jsonl")
        recorded = run_programs(args.run, traffic)
        messages = read_traffic([traffic] + args.traffic)

    # Problem text -> (count, one message showing it).
    problems = {}

    def problem(text, instance):
        count, example = problems.get(text, (0, instance))
        problems[text] = (count + 1, example)

    checked = {}
    unanswerable = set()
    for message in messages:
        kind, method, check, instance = contract.check(message)
        if kind == "answer" and method not in contract.server_methods:
            # A server request the stand-ins made up; Codex has no shape for its answer.
            unanswerable.add(method)
            continue
        if check is None:
            if method not in args.absent_ok and method not in args.placeholder:
                problem(f"{kind} {method!r} is not in Codex's schema", message)
            continue
        checked[(kind, method)] = checked.get((kind, method), 0) + 1
        error = jsonschema.exceptions.best_match(check.iter_errors(instance))
        if error is not None:
            where = "/".join(str(part) for part in error.absolute_path) or "(top)"
            problem(f"{kind} {method} does not match Codex's schema at {where}: {error.message}",
                    instance)

    for (kind, method), count in sorted(checked.items()):
        print(f"checked {kind:12} {method} ({count} distinct)")
    if unanswerable:
        print("not checked, unknown to Codex:", ", ".join(sorted(unanswerable)))
    unanswered = contract.server_methods - {m for k, m in checked if k == "answer"}
    if unanswered:
        print("Codex server requests never answered in the recorded traffic:",
              ", ".join(sorted(unanswered)))
    for text, (count, example) in problems.items():
        print(f"MISMATCH {text} ({count} distinct)\n    sent: {json.dumps(example)[:600]}")
    if not messages:
        print("FAILED: nothing was recorded")
        return 1
    return 0 if recorded and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
