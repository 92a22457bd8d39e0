package com.corvani.mirova.iot;

import java.util.ArrayList;
import java.util.List;

/**
 * The device's thing data model: property reports and property control,
 * event reports and actions. Usable after a successful login until logout.
 * Methods may be called from any thread; callbacks and listener calls run on
 * the SDK's "iot" thread.
 */
public abstract class QVIoTDataModelSession {
    /** Value types; the ordinal is the SDK's type number. */
    public enum DataType { BOOL, INT, FLOAT, STRING, ENUM, TIME }

    public enum EventType { INFO, ALERT, FAULT }

    /** The value of a data item; only the member of the item's type is used. */
    public static class DataValue {
        public boolean valueBool;
        public int valueInt;
        public double valueFloat;
        public String valueString;
        public long valueEnum;
        /** Unsigned 32-bit time value (normally seconds). */
        public long valueTime;

        @Override
        public String toString() {
            return "{bool=" + valueBool + ", int=" + valueInt + ", float=" + valueFloat + ", string=" + valueString
                    + ", enum=" + valueEnum + ", time=" + valueTime + "}";
        }
    }

    /** One named value. */
    public static class Data {
        public String id;
        public DataType dataType;
        public DataValue dataValue;

        public Data() {}

        public static Data ofBool(String id, boolean v) {
            Data d = of(id, DataType.BOOL);
            d.dataValue.valueBool = v;
            return d;
        }

        public static Data ofInt(String id, int v) {
            Data d = of(id, DataType.INT);
            d.dataValue.valueInt = v;
            return d;
        }

        public static Data ofFloat(String id, double v) {
            Data d = of(id, DataType.FLOAT);
            d.dataValue.valueFloat = v;
            return d;
        }

        public static Data ofString(String id, String v) {
            Data d = of(id, DataType.STRING);
            d.dataValue.valueString = v;
            return d;
        }

        public static Data ofEnum(String id, long v) {
            Data d = of(id, DataType.ENUM);
            d.dataValue.valueEnum = v;
            return d;
        }

        public static Data ofTime(String id, long v) {
            Data d = of(id, DataType.TIME);
            d.dataValue.valueTime = v;
            return d;
        }

        private static Data of(String id, DataType type) {
            Data d = new Data();
            d.id = id;
            d.dataType = type;
            d.dataValue = new DataValue();
            return d;
        }

        /** "id=value (type)", showing the member of the item's type. */
        @Override
        public String toString() {
            if (dataType == null || dataValue == null) return id + "=? (" + dataType + ")";
            Object v;
            switch (dataType) {
                case BOOL: v = dataValue.valueBool; break;
                case INT: v = dataValue.valueInt; break;
                case FLOAT: v = dataValue.valueFloat; break;
                case STRING: v = dataValue.valueString == null ? null : "\"" + dataValue.valueString + "\""; break;
                case ENUM: v = dataValue.valueEnum; break;
                default: v = dataValue.valueTime; break;
            }
            return id + "=" + v + " (" + dataType.name().toLowerCase() + ")";
        }
    }

    /** An action invoked by the cloud. Fill actionOutputDataList to answer with output parameters. */
    public static class Action {
        public String id;
        public String token;
        public long timestamp;
        public List<Data> actionInputDataList = new ArrayList<>();
        public List<Data> actionOutputDataList = new ArrayList<>();
    }

    public static class Event {
        public String id;
        public EventType eventType = EventType.INFO;
        public List<Data> eventDataList = new ArrayList<>();
    }

    /** Result of one reported property: errorCode 0 success, 1 rejected, 2 no response, 3 local timeout. */
    public static class ResultItem {
        public String id;
        public int errorCode;
        public String errorMessage;

        @Override
        public String toString() {
            return id + ":" + errorCode + (errorMessage.isEmpty() ? "" : " " + errorMessage);
        }
    }

    /** Property control and actions from the cloud, on the "iot" thread. */
    public interface Listener {
        void onPropertyChanged(Data data);

        /** Runs the action; returns its result code (0 success). */
        int onAction(Action action);
    }

    public static QVIoTDataModelSession getInstance() {
        return IoTDataModelSessionImpl.getInstance();
    }

    public abstract void setListener(Listener listener);

    /** Reports properties in one message; the value lists one ResultItem per property. */
    public abstract void reportProperty(List<Data> properties, QVIoTValueCallback<List<ResultItem>> callback);

    public abstract void reportEvent(Event event, QVIoTCallback callback);
}
