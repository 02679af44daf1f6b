"""Renders Home Assistant discovery templates as Home Assistant does.

Reads one JSON object from standard input: {"configs": [discovery config,
...], "state": "the state payload as published"}, and prints for each config
"UNIQUE_ID VERDICT" (and "UNIQUE_ID.last_reset TIME" for a sensor that
resets, "UNIQUE_ID.available online|offline" for each availability that
reads the state by a template), where VERDICT is the number the sensor takes, "kept" for
an empty rendering (a numeric sensor ignores it and keeps its state), or
"error: ..." for what Home Assistant would log as a warning: a template that
raises, renders "None" (unknown) or something that is no number.
"""
import json
import sys
from datetime import datetime

from jinja2.sandbox import ImmutableSandboxedEnvironment


def main():
    given = json.load(sys.stdin)
    environment = ImmutableSandboxedEnvironment()
    payload = given["state"]
    variables = {"value": payload, "value_json": json.loads(payload)}
    for config in given["configs"]:
        try:
            rendered = environment.from_string(config["value_template"]).render(**variables).strip()
        except Exception as error:  # what Home Assistant logs as a template error
            print(config["unique_id"], "error:", type(error).__name__, error)
            continue
        if rendered == "":
            print(config["unique_id"], "kept")
        elif rendered == "None":
            print(config["unique_id"], "error: renders None, the state becomes unknown")
        else:
            try:
                print(config["unique_id"], float(rendered))
            except ValueError:
                print(config["unique_id"], "error: not a number:", rendered)
        for availability in config.get("availability", []):
            if "value_template" in availability:
                said = environment.from_string(availability["value_template"]).render(**variables).strip()
                print(config["unique_id"] + ".available", "online" if said == "online" else "offline")
        if "last_reset_value_template" in config:
            # Home Assistant reads it as an ISO 8601 time with its offset.
            reset = environment.from_string(config["last_reset_value_template"]).render(**variables).strip()
            try:
                datetime.fromisoformat(reset).utcoffset().total_seconds()
                print(config["unique_id"] + ".last_reset", reset)
            except (ValueError, AttributeError):
                print(config["unique_id"] + ".last_reset", "error: no time with an offset:", reset)


if __name__ == "__main__":
    main()
