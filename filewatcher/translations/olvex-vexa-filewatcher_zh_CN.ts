<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>vexa::filewatcher::FileWatcher</name>
    <message>
        <source>Android_Data</source>
        <translation>安卓数据</translation>
    </message>
    <message>
        <source>Mobile_App_Data</source>
        <translation>移动应用数据</translation>
    </message>
    <message>
        <source>QQ_Data</source>
        <translation>QQ数据</translation>
    </message>
    <message>
        <source>Wechat_Data</source>
        <translation>微信数据</translation>
    </message>
</context>
</TS>
