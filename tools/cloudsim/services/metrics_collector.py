"""Metric service: receives the SDK's telemetry uploads.

POST /access_v1.http_service/HttpCurveReportRpc with the JSON body
  {"data_type": 5, "report_cnt": 1, "app_mark": "...",
   "sec_lvl_en_name": "default", "env": "...", "report_data": "<JSON text>"}
where report_data, once decoded, is
  [{"metrics": [<metric>, ...], "tags": {"key": "value", ...}}]
and each metric is one of
  {"metric": name, "cal_op": "SUM"|"MIN"|"MAX", "value": n}
  {"metric": name, "cal_op": "AVG", "value": sum, "count": n}
  {"metric": name, "cal_op": "HISTOGRAM",
   "buckets_value": {"min": n, "max": n, "total_count": n,
                     "buckets": {"<bound>": n, ...}, "sum": n}}
with unsigned integers throughout. A well-formed upload answers 200 and is
kept with its report_data decoded; anything else answers 400.

Test controls (services/collector.py) under /_test/metrics; what arrived is
under "uploads", each {"app_mark", "sec_lvl_en_name", "env", "data_type",
"report_cnt", "metrics", "tags"}.
"""

import json

from services.collector import Collector

PATH = "/access_v1.http_service/HttpCurveReportRpc"
_HEADER_KEYS = ["data_type", "report_cnt", "app_mark", "sec_lvl_en_name", "env", "report_data"]
_HISTOGRAM_KEYS = ["min", "max", "total_count", "buckets", "sum"]


def _uint(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 0xFFFFFFFF


def _metric_problem(m):
    if not isinstance(m, dict) or not isinstance(m.get("metric"), str):
        return "metric without name"
    op = m.get("cal_op")
    if op in ("SUM", "MIN", "MAX"):
        return None if list(m) == ["metric", "cal_op", "value"] and _uint(m["value"]) else "bad %s metric" % op
    if op == "AVG":
        ok = list(m) == ["metric", "cal_op", "value", "count"] and _uint(m["value"]) and _uint(m["count"])
        return None if ok else "bad AVG metric"
    if op == "HISTOGRAM":
        h = m.get("buckets_value")
        if list(m) != ["metric", "cal_op", "buckets_value"] or not isinstance(h, dict) \
                or list(h) != _HISTOGRAM_KEYS:
            return "bad HISTOGRAM metric"
        if not all(_uint(h[k]) for k in ("min", "max", "total_count", "sum")):
            return "bad HISTOGRAM numbers"
        b = h["buckets"]
        if not isinstance(b, dict) or not b or not all(k.isdigit() and _uint(v) for k, v in b.items()):
            return "bad HISTOGRAM buckets"
        return None
    return "unknown cal_op"


def decode(raw):
    """(upload, None) for a well-formed body (bytes), else (None, problem)."""
    try:
        body = json.loads(raw.decode("utf-8"))
    except ValueError as e:
        return None, "not JSON: %s" % e
    if not isinstance(body, dict) or list(body) != _HEADER_KEYS:
        return None, "outer members differ"
    if body["data_type"] != 5 or body["report_cnt"] != 1:
        return None, "bad data_type or report_cnt"
    if not all(isinstance(body[k], str) for k in ("app_mark", "sec_lvl_en_name", "env", "report_data")):
        return None, "bad outer texts"
    try:
        data = json.loads(body["report_data"])
    except ValueError as e:
        return None, "report_data not JSON: %s" % e
    if not isinstance(data, list) or len(data) != 1 or not isinstance(data[0], dict) \
            or list(data[0]) != ["metrics", "tags"]:
        return None, "report_data is not [{metrics, tags}]"
    metrics, tags = data[0]["metrics"], data[0]["tags"]
    if not isinstance(metrics, list) or not metrics:
        return None, "metrics is not a non-empty array"
    for m in metrics:
        problem = _metric_problem(m)
        if problem:
            return None, problem
    if not isinstance(tags, dict) or not all(isinstance(v, str) for v in tags.values()):
        return None, "bad tags"
    if list(tags) != sorted(tags, key=lambda k: k.encode("utf-8")):
        return None, "tags not in key order"
    upload = {k: body[k] for k in _HEADER_KEYS if k != "report_data"}
    upload["metrics"] = metrics
    upload["tags"] = tags
    return upload, None


class MetricsCollector(Collector):
    path, name, kept = PATH, "metrics", "uploads"
    failing_text = "metric service failing on request"

    def decode(self, request):
        upload, problem = decode(request.body)
        return (None, (problem, request.body.decode("utf-8", "replace"))) if problem else (upload, None)
