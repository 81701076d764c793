#!/usr/bin/python3
# Reads Prometheus' text format on standard input with the Prometheus client library's own parser
# (Debian's python3-prometheus-client) and prints what it understood, as one JSON object: each
# family's type and help by its name, and every sample as [name, labels, value], sorted. Text the
# parser refuses ends it with an error and a status other than 0.
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

families, samples = {}, []
for family in text_string_to_metric_families(sys.stdin.read()):
    families[family.name] = {"type": family.type, "help": family.documentation}
    for sample in family.samples:
        samples.append([sample.name, sample.labels, sample.value])
samples.sort(key=lambda sample: json.dumps(sample, sort_keys=True))
print(json.dumps({"families": families, "samples": samples}))
