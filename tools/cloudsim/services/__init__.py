"""Cloud services of the simulator, one module per service.

A service is a class with register(public, control): it adds its public routes
(served over HTTPS) to `public` and its test controls ("/_test/...") to
`control`. A service that needs its own connections (an MQTT client of the
broker, say) may also define start(args), called with the parsed command
line once the listeners are up, and stop(), called at shutdown; it adds its
options to cloudsim.py. Add a new service by writing its module and listing it
below.
"""

from services.log_collector import LogCollector
from services.registration import Registration
from services.room_server import room_server_service
from services.metrics_collector import MetricsCollector
from mqtt_link import mqtt_link_service
from svc_config import ConfigService
from svc_time import TimeService
from svc_thing import ThingService
from svc_aitalk import AitalkService
from svc_storage import StorageService
from svc_av import AvService


def all_services():
    return [LogCollector, MetricsCollector, Registration, mqtt_link_service, TimeService, ConfigService, ThingService,
            AitalkService, StorageService, room_server_service, AvService]
