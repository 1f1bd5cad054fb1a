#!/usr/bin/python3
"""Writes the seed corpus of gateway_documents_fuzz: the documents the fake gateway serves (root, both
device lists, path documents, identifications and states of each appliance kind, a command refusal)
and a few broken ones.

  make_gateway_corpus.py [OUTPUT_DIR]    (default: corpus/gateway_documents_fuzz beside this script)
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import fake_gateway  # noqa: E402


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus", "gateway_documents_fuzz")
    os.makedirs(out, exist_ok=True)
    gateway = fake_gateway.FakeGateway()
    gateway.appliances["hdm:ZigBee:001D"] = fake_gateway.DishWasher("hdm:ZigBee:001D")
    documents = {
        "root": gateway.root_document(),
        "json_list": gateway.json_list(),
        "path": {"Ident": {"href": "ident/"}, "State": {"href": "state/"}},
        "refusal": {"Failure": "Remote control not enabled"},
    }
    for appliance in gateway.appliances.values():
        documents["ident_" + appliance.kind] = appliance.ident()
        documents["state_" + appliance.kind] = appliance.state
    files = {name + ".json": json.dumps(doc) for name, doc in documents.items()}
    files["xml_list.xml"] = gateway.xml_list()
    files["xml_list_attributes.xml"] = ("<?xml version='1.0'?><!-- list --><DEVICES><device a=\"1&amp;2\">"
                                        "<UID>&#x30;01</UID><![CDATA[x]]></device><device/></DEVICES>")
    files["xml_cut.xml"] = gateway.xml_list()[:60]
    files["json_cut.json"] = json.dumps(documents["state_washer"])[:40]
    for name, text in files.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
